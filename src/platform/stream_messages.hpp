#pragma once
// Whole reads and writes on a connected stream socket, and texts framed by their length (four
// bytes in host order, then the bytes), for two processes of this program on one machine.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmar::platform {

// False once the peer is gone, the socket fails or its time limit passes; an interrupted call
// goes on.
bool write_all(int fd, const void* data, std::size_t size);
bool read_all(int fd, void* data, std::size_t size);

bool put_text(int fd, const std::string& text);
// False also for a text longer than `max_bytes`, which is left unread.
bool get_text(int fd, std::string& text, std::uint32_t max_bytes);

}  // namespace velmar::platform
