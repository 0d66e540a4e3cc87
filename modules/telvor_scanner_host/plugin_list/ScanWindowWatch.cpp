#include "ScanWindowWatch.h"

namespace telvor::detail
{

struct ScanWindowWatch::State
{
    // Touched on the message thread only.
    juce::Component::SafePointer<juce::Component> window;
    bool looked = false, hadWindow = false;

    std::atomic<bool> lookPosted { false }, closed { false };

    void lookAtTheWindow()
    {
        if (! looked)
        {
            looked = true;
            window = juce::Component::getCurrentlyModalComponent();
            hadWindow = window != nullptr;
        }
        else if (hadWindow && (window == nullptr || ! window->isCurrentlyModal (false)))
        {
            closed = true;
        }

        lookPosted = false;
    }
};

ScanWindowWatch::ScanWindowWatch()
{
    // On the message thread the scan blocks the very loop that would show a Cancel.
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
        return;

    state = std::make_shared<State>();
    look();
}

void ScanWindowWatch::look()
{
    lastLook = juce::Time::getMillisecondCounterHiRes();
    state->lookPosted = true;

    // The message holds the state, so a look that comes after this watch is gone is harmless.
    if (! juce::MessageManager::callAsync ([s = state] { s->lookAtTheWindow(); }))
        state = nullptr;
}

bool ScanWindowWatch::windowClosed()
{
    if (state == nullptr)
        return false;

    if (state->closed)
        return true;

    if (! state->lookPosted && juce::Time::getMillisecondCounterHiRes() - lastLook >= 100.0)
        look();

    return false;
}

} // namespace telvor::detail
