// This process's threads as the system lists them: kernel task id and name
// (/proc/self/task/*/comm), for tests of thread names.
#ifndef DZ_TESTS_COMMON_TASKS_H
#define DZ_TESTS_COMMON_TASKS_H

#include <dirent.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace dzt {

// (task id, name) of every thread of this process; empty without /proc.
inline std::vector<std::pair<std::string, std::string>> TaskNames()
{
    std::vector<std::pair<std::string, std::string>> tasks;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return tasks;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) tasks.emplace_back(e->d_name, name);
    }
    closedir(dir);
    return tasks;
}

}  // namespace dzt

#endif
