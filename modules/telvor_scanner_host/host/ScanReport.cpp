/*
 * Turns scan results into a plug-in list as XML and a report as JSON, and puts text into a file by
 * way of a temporary one. The two builders only make the documents in memory; the caller turns
 * them into text and passes that to writeAtomically(), which ScanCache uses for its own file too.
 */
#include "ScanReport.h"

juce::String ScanReport::asXmlText (const juce::String& text)
{
    // XML 1.0 allows no other control characters, not even written as references (which is
    // how the framework writes them), nor U+FFFE and U+FFFF; a parser refuses the whole file.
    const auto allowed = [] (juce::juce_wchar c)
    {
        return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c != 0xfffe && c != 0xffff);
    };

    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8());

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // One character in, one out: a tab stays, while an escape (0x1b) becomes U+FFFD.
        result += allowed (c) ? c : (juce::juce_wchar) 0xfffd;
    }

    return result;
}

std::unique_ptr<juce::XmlElement> ScanReport::createPluginListXml (const std::vector<ScanResult>& results)
{
    juce::KnownPluginList list;

    for (const auto& result : results)
    {
        if (result.succeeded())
        {
            // A copy, because the texts are altered below and the caller's results must keep the
            // originals.
            for (auto plugin : result.plugins)
            {
                for (auto* text : { &plugin.name, &plugin.descriptiveName, &plugin.pluginFormatName, &plugin.category,
                                    &plugin.manufacturerName, &plugin.version, &plugin.fileOrIdentifier })
                    *text = asXmlText (*text);

                list.addType (plugin);
            }
        }
        else
        {
            // Every status but ok ends here, noPlugins included, so a caller must leave notScanned
            // results out, as ScanJob::run() does.
            list.addToBlacklist (asXmlText (result.file));
        }
    }

    return list.createXml();
}

juce::var ScanReport::createJsonReport (const std::vector<ScanResult>& results)
{
    std::map<juce::String, int> counts;
    juce::Array<juce::var> files;
    int numPlugins = 0;

    for (const auto& result : results)
    {
        // Only a status that occurs gets a count, so the summary leaves out the others and shows
        // no zeros.
        ++counts[ScanResult::statusName (result.status)];
        numPlugins += result.plugins.size();
        files.add (result.toJson());
    }

    auto* summary = new juce::DynamicObject();
    summary->setProperty ("files", (int) results.size());
    summary->setProperty ("plugins", numPlugins);

    for (const auto& [status, count] : counts)
        summary->setProperty (status, count);

    auto* root = new juce::DynamicObject();
    root->setProperty ("summary", summary);
    root->setProperty ("files", files);
    return root;
}

juce::Result ScanReport::writeAtomically (const juce::File& file, const juce::String& text)
{
    const auto fail = [&] (const juce::String& reason)
    {
        return juce::Result::fail ("could not write " + file.getFullPathName() + ": " + reason);
    };

    if (file.isDirectory())
        return fail ("it is a folder");

    if (! file.getParentDirectory().isDirectory())
        return fail ("the folder " + file.getParentDirectory().getFullPathName() + " does not exist");

    // Made beside the target, so the last step is a move within one folder; its destructor deletes
    // what an early return leaves.
    juce::TemporaryFile temp (file);

    {
        juce::FileOutputStream out (temp.getFile());

        if (! out.openedOk())
            return fail (out.getStatus().getErrorMessage());

        out.writeText (text, false, false, nullptr);
        // Buffered text may fail only when it is flushed, so the status is checked after this. The
        // block then closes the stream before the move.
        out.flush();

        if (out.getStatus().failed())
            return fail (out.getStatus().getErrorMessage());
    }

    if (! temp.overwriteTargetFileWithTemporary())
        return fail ("the finished file could not be moved into place");

    return juce::Result::ok();
}
