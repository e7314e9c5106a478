// Media input parts as both drivers read them: the file behind a "path",
// the media type, the inline payload and the label.
//
// A media part is an input part whose "type" is "image", "audio", "video" or
// "file" (core-types/input_parts.h). Its members are read with type checks
// only; nothing here fails on an odd shape.
//
// Paths come from run input and imported sessions, i.e. from outside. A
// path is read only when it names a regular file: it is opened non-blocking
// and the opened file is checked with fstat, so a FIFO cannot hang the call
// and a device such as /dev/zero cannot be streamed into memory. Everything
// else (missing file, directory, device, FIFO, socket, no permission, a read
// error) is one outcome: no bytes.
//
//   read_media_file("images/cat.png") -> the file's bytes
//   read_media_file("/dev/zero")     -> std::nullopt, at once
//   media_mime_type({"type":"image"})                      -> "application/octet-stream"
//   media_inline_data({"data":"hi","encoding":"utf-8"})    -> "aGk="
//   media_inline_data({"data":"aGk=","encoding":"UTF-8"})  -> "aGk=" (taken as Base64 already)
//   media_label({"type":"image","url":"https://x/a.png"})  -> "https://x/a.png"
#pragma once

#include <optional>
#include <string>

#include "json/json.h"

namespace orvalin {

// The whole content of the regular file at `path`, or none when `path` does
// not name a readable regular file (see above).
std::optional<std::string> read_media_file(const std::string& path);

// The part's "mimeType" when that is a string (the empty text too), else
// "application/octet-stream".
std::string media_mime_type(const Json& part);

// The Base64 payload of a part's "data" when that is a string: the Base64
// encoding (standard alphabet, "=" padding) of its UTF-8 bytes when "encoding"
// is exactly "utf-8" or "utf8" (case-sensitive), else the text as it stands.
// None when "data" is missing or not a string.
std::optional<std::string> media_inline_data(const Json& part);

// The Base64 encoding of the file at the part's "path" (a string) when that
// reads as above; none otherwise.
std::optional<std::string> media_file_data(const Json& part);

// The first of "name", "path", "url", "ref", "mimeType" that is a non-empty
// string; else "inline data" when the part has a member "data" (any value,
// null too); else "attached".
std::string media_label(const Json& part);

}  // namespace orvalin
