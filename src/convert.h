// Python arguments to native values and native results to Python values.
//
// Each `to_*` reads one argument and returns false with a Python exception
// set when it cannot: a `TypeError` naming the parameter for a value of the
// wrong type, or the UTF-8 codec's `UnicodeEncodeError` for a str holding a
// lone surrogate. A str argument is any instance of `str` or a subclass;
// the view it gives stays valid while the argument object lives (the call's
// duration).
//
//   std::string_view key;
//   if (!to_text(arg, "api_key", key)) return nullptr;   // TypeError: argument 'api_key' must be str, not bytes
//
// `to_text_list` takes what Python counts as a sequence (a list, a tuple,
// any instance of collections.abc.Sequence) whose items are all str, in
// order, and refuses a str (a sequence of characters) outright.
//
// The `from_*` functions return a new reference, or null with an exception
// set. Texts are UTF-8; bytes that are not valid UTF-8 come back as lone
// surrogates (surrogateescape), so no text is lost or refused.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::py {

[[nodiscard]] bool to_text(PyObject* value, const char* param, std::string_view& out);
// None gives no text.
[[nodiscard]] bool to_optional_text(PyObject* value, const char* param, std::optional<std::string_view>& out);
[[nodiscard]] bool to_text_list(PyObject* value, const char* param, std::vector<std::string>& out);

PyObject* from_text(std::string_view text);
// `from_text`, then `text`'s buffer offered for the next text of a session's
// size (json/spare_text.h): for the texts a run writes whole, its session.
PyObject* from_spent_text(std::string& text);
PyObject* from_text_list(const std::vector<std::string>& texts);

}  // namespace orvalin::py
