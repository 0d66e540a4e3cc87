/*
 * Walks a process tree through /proc and adds up what it holds. useOf() takes its list of
 * processes and the thread count from under(), then reads each one's memory and, if asked, its
 * open files. Processes may end during the walk, so whatever cannot be opened simply adds nothing.
 */
#include "ProcessTree.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace telvor::detail
{

namespace
{
    int countEntries (const std::string& folder)
    {
        int count = 0;

        if (auto* listing = opendir (folder.c_str()))
        {
            while (auto* entry = readdir (listing))
                if (entry->d_name[0] != '.')
                    ++count;

            closedir (listing);
        }

        return count;
    }
}

// A process's parent, as /proc/ID/stat says after the name in parentheses (which may
// hold anything): "ID (NAME) STATE PPID ...".
pid_t ProcessTree::parentOf (pid_t process)
{
    // Zeroed and read one byte short, so the text is terminated; if nothing was read, no
    // parenthesis is found and the result is 0.
    char text[512] {};

    if (FILE* stat = std::fopen (("/proc/" + std::to_string (process) + "/stat").c_str(), "re"))
    {
        [[maybe_unused]] const auto got = std::fread (text, 1, sizeof (text) - 1, stat);
        std::fclose (stat);
    }

    // The last parenthesis ends the name: "12 (a) b) S 7" gives parent 7.
    const auto* nameEnd = std::strrchr (text, ')');
    char state = 0;
    int parent = 0;
    return nameEnd != nullptr && std::sscanf (nameEnd + 1, " %c %d", &state, &parent) == 2 ? (pid_t) parent : 0;
}

// The processes under root (itself first) and how many threads they run, as each
// thread lists the children it started; a tree that keeps growing is taken in part.
std::vector<pid_t> ProcessTree::under (pid_t root, int* numTasks)
{
    std::vector<pid_t> processes { root };
    int tasksSeen = 0;

    // The list grows while it is walked, hence the index. The bound is checked between processes,
    // so the result can pass it: 4095 entries plus 10 children make 4105, and the walk stops
    // there.
    for (size_t i = 0; i < processes.size() && processes.size() < maxProcesses; ++i)
    {
        const auto folder = "/proc/" + std::to_string (processes[i]) + "/task";

        if (auto* tasks = opendir (folder.c_str()))
        {
            while (auto* task = readdir (tasks))
            {
                if (task->d_name[0] == '.')
                    continue;

                // A process's main thread is listed too, so three single-threaded processes count
                // as 3.
                ++tasksSeen;

                if (FILE* children = std::fopen ((folder + "/" + task->d_name + "/children").c_str(), "re"))
                {
                    for (int child; std::fscanf (children, "%d", &child) == 1;)
                        processes.push_back ((pid_t) child);

                    std::fclose (children);
                }
            }

            closedir (tasks);
        }
    }

    if (numTasks != nullptr)
        *numTasks = tasksSeen;

    return processes;
}

ProcessTree::Use ProcessTree::useOf (pid_t root, bool countOpenFiles)
{
    static const auto pageSize = (juce::int64) sysconf (_SC_PAGESIZE);

    Use use;

    for (const auto process : under (root, &use.tasks))
    {
        const auto folder = "/proc/" + std::to_string (process);

        if (FILE* statm = std::fopen ((folder + "/statm").c_str(), "re"))
        {
            long long size = 0, resident = 0;

            // statm counts in pages: 2500 resident pages of 4096 bytes add 10240000. Pages shared
            // between processes are counted in each.
            if (std::fscanf (statm, "%lld %lld", &size, &resident) == 2)
                use.residentBytes += resident * pageSize;

            std::fclose (statm);
        }

        // The largest count, not the sum: 12, 40 and 7 open files give 40.
        if (countOpenFiles)
            use.mostOpenFiles = std::max (use.mostOpenFiles, countEntries (folder + "/fd"));
    }

    return use;
}

} // namespace telvor::detail
