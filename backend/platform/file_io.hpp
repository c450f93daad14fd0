#pragma once

#include <cstdio>
#include <filesystem>

namespace wandrel::platform {

// Files as descriptors for read(), write() and close(): in binary mode (the
// Windows C runtime would otherwise write "\r\n" for "\n"), named by wide
// paths there (a user folder with non-ASCII letters), and never inherited by
// programs this one starts. -1 with errno set when the file can't be opened.

// Never waits for a writer, should the path name a pipe.
int open_for_reading(const std::filesystem::path& file);
// Created for the user alone, or emptied.
int create_for_writing(const std::filesystem::path& file);

// A file for reading through std::fread, in binary mode; null with errno set
// when it can't be opened.
std::FILE* open_stream_for_reading(const std::filesystem::path& file);

// Waits until what was written to `fd` is on the disk.
bool sync_file(int fd);

}  // namespace wandrel::platform
