/*
 * Keeps its own copies of the outcomes that are not a success and shows one table row for each, so
 * a row number is also an index into that vector. The owner pushes state in through setOutcomes
 * and setStatus, while the two buttons report back through the callbacks. The table reads rows,
 * texts and tooltips from the model methods whenever it paints, so the vector and the table must
 * be brought into step after each change.
 */
#include "ProblemsPanel.h"

namespace
{
    // JUCE reserves column id 0, so the ids start at 1; paintCell uses them to choose each cell's
    // text.
    enum Column { moduleColumn = 1, statusColumn, reasonColumn };

    // JUCE 8 describes a font by its options, and calls the older constructor deprecated.
    juce::Font fontOf (float height, bool bold = false)
    {
        const auto style = bold ? juce::Font::bold : juce::Font::plain;
       #if JUCE_MAJOR_VERSION >= 8
        return juce::Font (juce::FontOptions (height, style));
       #else
        return juce::Font (height, style);
       #endif
    }
}

ProblemsPanel::ProblemsPanel()
{
    heading.setText ("Plug-ins that did not scan", juce::dontSendNotification);
    heading.setFont (fontOf (15.0f, true));
    addAndMakeVisible (heading);

    table.setModel (this);
    table.setMultipleSelectionEnabled (true);
    auto& header = table.getHeader();
    header.addColumn ("Plug-in file", moduleColumn, 220);
    header.addColumn ("Status", statusColumn, 90);
    header.addColumn ("Why", reasonColumn, 640);
    // The widths add up to 950 pixels; stretching shares out the table's real width among the
    // columns.
    header.setStretchToFitActive (true);
    addAndMakeVisible (table);

    scanAgainButton.setEnabled (false);
    // Turns the selected row numbers into files through the same vector that painting uses. A row
    // outside the vector is passed over, and the callback is not called with an empty list.
    scanAgainButton.onClick = [this]
    {
        juce::StringArray files;

        for (int i = 0; i < table.getNumSelectedRows(); ++i)
            if (const auto row = table.getSelectedRow (i); juce::isPositiveAndBelow (row, (int) problems.size()))
                files.add (problems[(size_t) row].file);

        if (onScanAgain && ! files.isEmpty())
            onScanAgain (files);
    };
    addAndMakeVisible (scanAgainButton);

    skipButton.setEnabled (false);
    skipButton.setTooltip ("Skip the plug-in file that has been scanned longest: it is neither listed nor blacklisted");
    skipButton.onClick = [this] { if (onSkip) onSkip(); };
    addAndMakeVisible (skipButton);

    addAndMakeVisible (status);
}

ProblemsPanel::~ProblemsPanel()
{
    // The table still exists while this body runs, so it lets go of the model before the panel's
    // members are destroyed.
    table.setModel (nullptr);
}

void ProblemsPanel::setOutcomes (const std::vector<telvor::ScanResult>& outcomes)
{
    problems.clear();

    for (const auto& outcome : outcomes)
        if (! outcome.succeeded())
            problems.push_back (outcome);

    table.updateContent();
    // The texts can change while the number of rows stays the same, so a repaint is asked for as
    // well.
    table.repaint();
    // Fewer rows can leave nothing selected, so the Scan again button is brought up to date here.
    selectedRowsChanged (table.getSelectedRow());
}

void ProblemsPanel::setStatus (const juce::String& text, bool canSkip)
{
    status.setText (text, juce::dontSendNotification);
    skipButton.setEnabled (canSkip);
}

void ProblemsPanel::resized()
{
    // Each strip is cut from what the previous ones left, so the order sets the layout. A panel
    // 288 pixels high leaves 276 inside the margin, 254 below the heading, 226 above the buttons
    // and, after the gap, 220 for the table.
    auto area = getLocalBounds().reduced (6);
    heading.setBounds (area.removeFromTop (22));

    auto bar = area.removeFromBottom (28);
    scanAgainButton.setBounds (bar.removeFromLeft (110));
    bar.removeFromLeft (6);
    skipButton.setBounds (bar.removeFromLeft (80));
    bar.removeFromLeft (6);
    status.setBounds (bar);

    area.removeFromBottom (6);
    table.setBounds (area);
}

int ProblemsPanel::getNumRows()
{
    return (int) problems.size();
}

void ProblemsPanel::paintRowBackground (juce::Graphics& g, int, int, int, bool selected)
{
    g.fillAll (selected ? juce::Colours::darkred.withAlpha (0.5f) : juce::Colours::transparentBlack);
}

void ProblemsPanel::paintCell (juce::Graphics& g, int row, int column, int width, int height, bool)
{
    // JUCE can ask about rows past the last one.
    if (! juce::isPositiveAndBelow (row, (int) problems.size()))
        return;

    const auto& problem = problems[(size_t) row];
    // The texts of an outcome are escaped and bounded by the scanner: safe to draw as they are.
    // Its file is kept as it is, the name of a file on disk, which can hold anything.
    const auto text = column == moduleColumn ? telvor::DisplayText::safePath (juce::File (problem.file).getFileName())
                    : column == statusColumn ? telvor::ScanResult::statusName (problem.status)
                                             : problem.reason;

    g.setColour (column == statusColumn && problem.status != telvor::ScanResult::Status::skipped ? juce::Colours::orangered
                                                                                               : juce::Colours::white);
    g.setFont (fontOf (14.0f));
    g.drawText (text, 4, 0, width - 8, height, juce::Justification::centredLeft, true);
}

// The column is ignored, so every cell of a row gives the same tip, with the full path where the
// table shows just the file name.
juce::String ProblemsPanel::getCellTooltip (int row, int)
{
    if (! juce::isPositiveAndBelow (row, (int) problems.size()))
        return {};

    const auto& problem = problems[(size_t) row];
    auto tip = telvor::DisplayText::safePath (problem.file) + "\n" + telvor::ScanResult::statusName (problem.status) + ": " + problem.reason;

    if (problem.diagnosis.isNotEmpty())
        tip << "\n\n" << problem.diagnosis;

    if (problem.scanner.isNotEmpty())
        tip << "\n\nscanner: " << problem.scanner;

    return tip;
}

void ProblemsPanel::selectedRowsChanged (int)
{
    scanAgainButton.setEnabled (table.getNumSelectedRows() > 0);
}
