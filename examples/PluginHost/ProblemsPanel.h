#pragma once

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <functional>

/** The part of the host's window that says what went wrong: a table of the plug-in files that
    did not scan (their status, and the reason in words; the diagnosis as each row's tooltip),
    a button to scan the selected ones again, a button to skip the file being scanned, and a
    line that says what the scan is doing.

    Lives on the message thread.
*/
class ProblemsPanel  : public juce::Component,
                       private juce::TableListBoxModel
{
public:
    ProblemsPanel();
    ~ProblemsPanel() override;

    /** Shows these outcomes: every one that is not a success. */
    void setOutcomes (const std::vector<telvor::ScanResult>& outcomes);

    /** Says what the scan is doing, and whether there is a file to skip. */
    void setStatus (const juce::String& text, bool canSkip);

    /** Called with the selected files when the user asks to scan them again. */
    std::function<void (const juce::StringArray&)> onScanAgain;

    /** Called when the user asks to skip the file being scanned. */
    std::function<void()> onSkip;

    void resized() override;

private:
    int getNumRows() override;
    void paintRowBackground (juce::Graphics&, int row, int width, int height, bool selected) override;
    void paintCell (juce::Graphics&, int row, int column, int width, int height, bool selected) override;
    juce::String getCellTooltip (int row, int column) override;
    void selectedRowsChanged (int lastRowSelected) override;

    std::vector<telvor::ScanResult> problems;
    juce::Label heading, status;
    juce::TableListBox table;
    juce::TextButton scanAgainButton { "Scan again" }, skipButton { "Skip" };

    JUCE_DECLARE_NON_COPYABLE (ProblemsPanel)
};
