#include "TestSupport.h"

#include <thread>

using namespace telvor;

TEST (ModuleRules, PatternsNameModulesByFileNameOrPath)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("rules");
    const auto big = root.getChildFile ("Big Synth.vst3").getFullPathName();
    const auto inner = root.getChildFile ("Deep.vst3/Contents/x86_64-win/Deep.vst3").getFullPathName();
    const auto sep = juce::File::getSeparatorString();

    struct Case { juce::String pattern; juce::String module; bool matches; };
    const Case cases[] =
    {
        { "Big Synth.vst3",                 big,   true },
        { "Big*",                           big,   true },
        { "*Synth*",                        big,   true },
        { "Bi? Synth.vst3",                 big,   true },
        { "Big",                            big,   false },    // the whole name, not a part
        { "Synth*",                         big,   false },
        { "rules",                          big,   false },    // a folder's name is no module's
        { "*" + sep + "rules" + sep + "*",  big,   true },     // with a separator: the whole path
        { "rules" + sep + "*",              big,   false },    // ... from its start
        { "Deep.vst3",                      inner, true },
       #if JUCE_WINDOWS
        { "*" + sep + "rules" + sep + "Deep.vst3", inner, true },  // the bundle's path for the module file inside it
       #endif
        { "*",                              big,   true },
        { "",                               big,   false },
       #if JUCE_WINDOWS
        { "big synth.VST3",                 big,   true },
       #else
        { "big synth.VST3",                 big,   false },
       #endif
    };

    for (const auto& c : cases)
        EXPECT_EQ (ModuleRules::matches (c.pattern, c.module), c.matches) << c.pattern << " / " << c.module;

    // The match takes time that grows with the lengths, not exponentially with the stars.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_FALSE (ModuleRules::matches (juce::String::repeatedString ("*a", 200) + "b", juce::String::repeatedString ("a", 5000)));
    std::cout << "200 stars against 5000 letters: " << juce::Time::getMillisecondCounterHiRes() - start << " ms" << std::endl;

    // The last rule that names a module holds; others keep the default.
    ModuleRules rules;
    rules.setTimeout ("Big*", 60000);
    EXPECT_TRUE (rules.addTimeout ("*Synth.vst3=300").wasOk());
    EXPECT_EQ (rules.timeoutFor (big, 1000), 300000);
    EXPECT_EQ (rules.timeoutFor (inner, 1000), 1000);

    for (const auto* bad : { "Big*", "=30", "Big*=", "Big*=-1", "Big*=1.5", "Big*=9999999" })
        EXPECT_TRUE (rules.addTimeout (bad).failed()) << bad;

    rules.skip ("Deep.vst3");
    EXPECT_TRUE (rules.isSkipped (inner));
    EXPECT_FALSE (rules.isSkipped (big));
}

// One set of rules serves every scanning thread at once (a host scans with one per core): each
// thread gets the answers one thread gets, and nothing the rules hold is written while they are
// asked (the framework's conversions of a string write into it, even a const one).
TEST (ModuleRules, OneSetServesManyThreadsAtOnce)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("rules");
    ModuleRules rules;
    rules.skip ("Nothing Matches*");
    rules.skip ("*" + juce::File::getSeparatorString() + "Broken" + juce::File::getSeparatorString() + "*");
    rules.setTimeout ("Big*", 300000);

    struct Asked { juce::String module; bool skipped; int timeoutMs; };
    const std::vector<Asked> asked
    {
        { root.getChildFile ("Big Synth.vst3").getFullPathName(),        false, 300000 },
        { root.getChildFile ("Broken/Any.vst3").getFullPathName(),       true,  1000 },
        { root.getChildFile ("Ωmega Délay.clap").getFullPathName(),      false, 1000 },
        { root.getChildFile ("Nothing Matches.vst3").getFullPathName(),  true,  1000 },
    };

    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;

    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back ([&]
        {
            for (int i = 0; i < 2000; ++i)
            {
                const auto& a = asked[(size_t) i % asked.size()];

                if (rules.isSkipped (a.module) != a.skipped || rules.timeoutFor (a.module, 1000) != a.timeoutMs)
                    ++wrong;
            }
        });
    }

    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (wrong.load(), 0);
}
