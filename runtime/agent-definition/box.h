// `Box<T>`: an owning pointer with value semantics, for records that hold a
// child of their own type (an expression inside an expression, a condition
// inside a condition).
//
// A `Box` always holds a value: it is built from one (or default-builds one)
// and copying it copies the held value deeply. Only a moved-from `Box` is
// empty; it may then only be destroyed or assigned to.
//
// `T` may be incomplete where a `Box<T>` member is declared; it must be
// complete where the box is built, copied or destroyed.
#pragma once

#include <memory>
#include <utility>

namespace orvalin {

template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace orvalin
