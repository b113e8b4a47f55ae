#pragma once

#include <string>

// Bind mounts of a process that builds its own namespaces: the sandbox and the fuzz
// programs' jail. Each returns false with errno set.
namespace vsim {

// Binds what source_fd (opened with O_PATH) names, with its submounts, at target.
bool bind(int source_fd, const std::string& target, bool read_only);
bool bind_path(const std::string& source, const std::string& target, bool read_only);

}  // namespace vsim
