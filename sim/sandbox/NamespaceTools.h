#pragma once

#include <stddef.h>

#include <string>

// File, mount and interface steps of a process that builds its own namespaces: the
// sandbox and the fuzz programs' jail share them. Each returns false with errno set.

namespace vsim {

bool write_all(int fd, const char* data, size_t length);
bool write_file(const std::string& path, const std::string& text, int mode);
bool mkdir_p(const std::string& path, int mode);

// Writes to a file of the kernel's, which must exist and takes the text in one write.
bool write_existing(const std::string& path, const std::string& text);

// Binds what source_fd (opened with O_PATH) names, with its submounts, at target.
bool bind(int source_fd, const std::string& target, bool read_only);
bool bind_path(const std::string& source, const std::string& target, bool read_only);

bool interface_up(const char* name);

}  // namespace vsim
