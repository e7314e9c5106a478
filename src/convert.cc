/*
 * Reads Python str arguments into native text and turns native texts back into Python str objects,
 * always leaving a set Python exception behind a false or null return. The readers check the type
 * first, raising errors.h's TypeError that names the parameter, then borrow the str's own UTF-8
 * buffer. The writers decode with surrogateescape, and `from_spent_text` then hands the spent
 * string's buffer to the spare-text keeper.
 */
#include "convert.h"

#include <utility>

#include "json/spare_text.h"

#include "errors.h"
#include "py_ref.h"

namespace orvalin::py {
namespace {

constexpr const char* kStr = "str";
constexpr const char* kStrOrNone = "str or None";
constexpr const char* kSequenceOfStr = "a sequence of str";

// The buffer is the one the str object caches, so `out` needs no copy but lives only as long as
// `str`; a lone surrogate fails the encoding, giving false with the exception set.
bool utf8_of(PyObject* str, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// collections.abc.Sequence honours classes registered with the ABC, which
// the C-level sequence check does not.
int is_sequence(PyObject* value) {
  // Lists and tuples pass without importing anything; any other value is checked against
  // collections.abc.Sequence, giving -1 when the import, the lookup or isinstance fails.
  if (PyList_Check(value) || PyTuple_Check(value)) return 1;
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return -1;
  PyRef sequence = PyRef::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
  if (!sequence) return -1;
  return PyObject_IsInstance(value, sequence.get());
}

}  // namespace

bool to_text(PyObject* value, const char* param, std::string_view& out) {
  if (!PyUnicode_Check(value)) {
    raise_argument_type_error(param, kStr, value);
    return false;
  }
  return utf8_of(value, out);
}

bool to_optional_text(PyObject* value, const char* param, std::optional<std::string_view>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  if (!PyUnicode_Check(value)) {
    raise_argument_type_error(param, kStrOrNone, value);
    return false;
  }
  std::string_view text;
  if (!utf8_of(value, text)) return false;
  out = text;
  return true;
}

bool to_text_list(PyObject* value, const char* param, std::vector<std::string>& out) {
  // A str is itself a sequence of one-character strs, so it has to be refused before the sequence
  // check, which would accept it.
  if (PyUnicode_Check(value)) {
    raise_argument_type_error(param, kSequenceOfStr, value);
    return false;
  }
  int sequence = is_sequence(value);
  if (sequence < 0) return false;
  if (sequence == 0) {
    raise_argument_type_error(param, kSequenceOfStr, value);
    return false;
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) return false;
  out.clear();
  for (Py_ssize_t index = 0;; ++index) {
    PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
    // A null item ends the loop either way: exhaustion with no error set returns true, a failing
    // iterator returns false with its error set, and `out` keeps the items already read.
    if (!item) return PyErr_Occurred() == nullptr;
    if (!PyUnicode_Check(item.get())) {
      raise_item_type_error(param, kSequenceOfStr, item.get(), index);
      return false;
    }
    std::string_view text;
    if (!utf8_of(item.get(), text)) return false;
    // Copied, not viewed: the item's reference is dropped at the end of each turn.
    out.emplace_back(text);
  }
}

PyObject* from_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

PyObject* from_spent_text(std::string& text) {
  // The str is built before the buffer is handed on, and the buffer goes even when building
  // failed; `text` is left moved-from for the caller.
  PyObject* out = from_text(text);
  keep_spare_text(std::move(text));
  return out;
}

PyObject* from_text_list(const std::vector<std::string>& texts) {
  // The list starts with null slots; when an item fails, dropping `list` frees it along with the
  // items already placed.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = from_text(texts[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

}  // namespace orvalin::py
