#include "ListCancel.h"

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <iostream>
#include <optional>

namespace
{
    // Long enough that only the Cancel can end a scan stuck in a module.
    constexpr int scannerTimeoutMs = 120000;

    // From 8.0.9 the scanner sees the Cancel at once (it was 0.1 s); before, the list waits
    // for its threads, and a module in hand has its grace of 3 s.
   #if JUCE_VERSION >= 0x80009
    constexpr double endedSoonSeconds = 1.5;
   #else
    constexpr double endedSoonSeconds = 3.0 + 2.0;
   #endif

    constexpr double givenUpSeconds = 30.0;

    class CancelledScan  : private juce::Timer
    {
    public:
        CancelledScan (const juce::StringArray& modulesToScan, int threads, const juce::File& scanner, const juce::File& logFolder)
            : numThreads (threads), logs (logFolder)
        {
            telvor::OutOfProcessPluginScanner::Options options;
            options.scanners.executable = scanner;
            options.scanners.logDirectory = logs;
            options.scanners.timeoutMs = scannerTimeoutMs;
            list.setCustomScanner (std::make_unique<telvor::OutOfProcessPluginScanner> (options));

            listComponent = std::make_unique<juce::PluginListComponent> (formats, list, juce::File(), nullptr);
            listComponent->setNumberOfThreadsForScanning (numThreads);
            listComponent->scanFor (format, modulesToScan);
            startedAt = juce::Time::getMillisecondCounterHiRes();
            startTimer (50);
        }

    private:
        static double secondsSince (double start)    { return (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0; }

        // The scanners say in their logs which module they went into.
        int scannersInAModule() const
        {
            int count = 0;

            for (const auto& log : logs.findChildFiles (juce::File::findFiles, true, "telvor_scanner_*.log"))
                count += log.loadFileAsString().contains ("Scanning single plugin: ") ? 1 : 0;

            return count;
        }

        // The list's progress window is the modal window in front; its Cancel is a button there.
        juce::Button* cancelButton() const
        {
            if (auto* window = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent()))
                for (auto* child : window->getChildren())
                    if (auto* button = dynamic_cast<juce::Button*> (child); button != nullptr && button->getButtonText() == "Cancel")
                        return button;

            return nullptr;
        }

        void timerCallback() override
        {
            if (! cancelledAt.has_value())
            {
                if (! listComponent->isScanning())
                    return finish ("the scan ended before it was cancelled", 1);

                if (scannersInAModule() < numThreads)
                {
                    if (secondsSince (startedAt) > givenUpSeconds)
                        finish ("no scanner went into a module", 1);

                    return;
                }

                auto* cancel = cancelButton();

                if (cancel == nullptr)
                    return finish ("the list shows no Cancel", 1);

                cancelledAt = juce::Time::getMillisecondCounterHiRes();
                cancel->triggerClick();
                return;
            }

            const auto seconds = secondsSince (*cancelledAt);

            if (! listComponent->isScanning())
                return finish ("the scan ended " + juce::String (seconds, 1) + " s after Cancel; listed " + juce::String (list.getNumTypes())
                                   + ", blacklisted " + juce::String (list.getBlacklistedFiles().size()),
                               seconds <= endedSoonSeconds ? 0 : 1);

            if (seconds > givenUpSeconds)
                finish ("the scan still runs " + juce::String (seconds, 1) + " s after Cancel", 1);
        }

        void finish (const juce::String& what, int exitStatus)
        {
            std::cout << "threads " << numThreads << ": " << what << std::endl;
            stopTimer();

            // The list tells what it did not finish in a window of its own; it is closed before
            // the framework shuts down, as a user would close it before quitting.
            juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
            juce::JUCEApplicationBase::getInstance()->setApplicationReturnValue (exitStatus);
            juce::JUCEApplicationBase::quit();
        }

        const int numThreads;
        const juce::File logs;
        juce::AudioPluginFormatManager formats;
        juce::VST3PluginFormat format;
        juce::KnownPluginList list;
        std::unique_ptr<juce::PluginListComponent> listComponent;
        double startedAt = 0;
        std::optional<double> cancelledAt;
    };

struct CancelRequest
{
    juce::StringArray modules;
    int numThreads = 1;
    juce::File scanner;
};

// A host's plug-in list lives in a GUI application, and so does this one: the framework treats
// a process without one as a plug-in inside someone else's, and leaves the display's errors to
// Xlib, which ends the process on the first one a display without a window manager gives.
class ListCancelApplication  : public juce::JUCEApplication
{
public:
    static inline CancelRequest request;

    const juce::String getApplicationName() override       { return "telvor-consumer"; }
    const juce::String getApplicationVersion() override    { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String&) override
    {
        setApplicationReturnValue (1);
        scan = std::make_unique<CancelledScan> (request.modules, request.numThreads, request.scanner, logs);
    }

    void shutdown() override
    {
        scan.reset();
        logs.deleteRecursively();
    }

    void systemRequestedQuit() override                    { quit(); }
    void anotherInstanceStarted (const juce::String&) override {}

private:
    const juce::File logs = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("telvor-consumer-cancel", {}, false);
    std::unique_ptr<CancelledScan> scan;
};

juce::JUCEApplicationBase* createListCancelApplication()    { return new ListCancelApplication(); }
}

int cancelListScan (const juce::StringArray& modules, int numThreads, const juce::File& scanner, int argc, char* argv[])
{
    ListCancelApplication::request = { modules, numThreads, scanner };
    juce::JUCEApplicationBase::createInstance = &createListCancelApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
