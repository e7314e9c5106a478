#include "drivers/internal/media_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "drivers/internal/base64.h"

namespace orvalin {

namespace {

// Closes the descriptor on every way out.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

const std::string* string_member(const Json& part, const char* key) {
  if (!part.is_object()) return nullptr;
  auto it = part.find(key);
  if (it == part.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<std::string> read_media_file(const std::string& path) {
  // A path holding a NUL byte would name a shorter path than the one given.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  // The type is judged on the opened file, never on the path, so the path
  // cannot be swapped for something else between a check and the open.
  FdGuard guard{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (guard.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(guard.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(guard.fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::string media_mime_type(const Json& part) {
  if (const std::string* m = string_member(part, "mimeType")) return *m;
  return "application/octet-stream";
}

std::optional<std::string> media_inline_data(const Json& part) {
  const std::string* data = string_member(part, "data");
  if (!data) return std::nullopt;
  const std::string* enc = string_member(part, "encoding");
  if (enc && (*enc == "utf-8" || *enc == "utf8")) return base64_encode(*data);
  return *data;
}

std::optional<std::string> media_file_data(const Json& part) {
  const std::string* path = string_member(part, "path");
  if (!path) return std::nullopt;
  std::optional<std::string> bytes = read_media_file(*path);
  if (!bytes) return std::nullopt;
  return base64_encode(*bytes);
}

std::string media_label(const Json& part) {
  for (const char* key : {"name", "path", "url", "ref", "mimeType"}) {
    const std::string* v = string_member(part, key);
    if (v && !v->empty()) return *v;
  }
  if (part.is_object() && part.contains("data")) return "inline data";
  return "attached";
}

}  // namespace orvalin
