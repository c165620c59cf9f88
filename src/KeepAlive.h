// Internal: the one way the library keeps an object in existence across a
// call out of it.
#pragma once

// KeepAlive holds an object from its construction to the end of its scope:
// a counted object (the withdrawal agent, the adapter) by one reference, a
// cell by one pin. Every call out of the library may drop the last other
// hold on an object that the code around the call still uses; a KeepAlive on
// the line before says which object that is and why:
//
//   const KeepAlive<TomCellAgent> protectThis(*this);  // the kill may release us
//
// When it ends, the object may end with it: nothing of the object is touched
// after the KeepAlive's scope. It is never copied.
template <class T>
class KeepAlive {
 public:
  explicit KeepAlive(T& object) noexcept : object_(object) { Retain(object_); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  ~KeepAlive() { Relinquish(object_); }

 private:
  template <class U>
  static auto Retain(U& object) noexcept -> decltype(object.AddRef(), void()) {
    object.AddRef();
  }
  template <class U>
  static auto Relinquish(U& object) -> decltype(object.Release(), void()) {
    object.Release();
  }
  template <class U>
  static auto Retain(U& object) noexcept -> decltype(object.Pin(), void()) {
    object.Pin();
  }
  template <class U>
  static auto Relinquish(U& object) -> decltype(object.Unpin(), void()) {
    object.Unpin();
  }

  T& object_;
};
