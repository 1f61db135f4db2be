// Owners of GLib's objects for the Linux code that talks to GLib-based libraries: the secret store
// (libsecret) and the framework's GTK layer. It sits here, beside the stand-ins, because only Linux
// code uses GLib and everything that includes it links GLib already; `common/` is shared with the
// capture program, which does not, and the framework may include the platform layer. Headers that
// programs without GLib's include path see (the GTK layer's public ones) keep to plain pointers.
//
// Header only; no state. An owner is a `std::unique_ptr`: one thread at a time, handed over by
// moving it.
#pragma once

#include <glib-object.h>

#include <memory>

namespace ordovane::platform::glib {

// How an owner gives its object back. A type not named here is a GObject. A library's own boxed
// type names its release beside the code that includes the library:
//   template <> struct glib::Release<SecretValue> { void operator()(SecretValue* p) … };
template <class T>
struct Release {
  void operator()(T* p) const noexcept { g_object_unref(p); }
};
template <>
struct Release<GError> {
  void operator()(GError* p) const noexcept { g_error_free(p); }
};
// Text that GLib hands over (g_strdup, gdk_atom_name, jsc_value_to_string …).
template <>
struct Release<char> {
  void operator()(char* p) const noexcept { g_free(p); }
};
template <>
struct Release<GBytes> {
  void operator()(GBytes* p) const noexcept { g_bytes_unref(p); }
};
template <>
struct Release<GVariant> {
  void operator()(GVariant* p) const noexcept { g_variant_unref(p); }
};
template <>
struct Release<GHashTable> {
  void operator()(GHashTable* p) const noexcept { g_hash_table_unref(p); }
};
template <>
struct Release<GUri> {
  void operator()(GUri* p) const noexcept { g_uri_unref(p); }
};

template <class T>
using Owned = std::unique_ptr<T, Release<T>>;

// Takes over what a call handed to the caller (a new reference, a copy); null stays null.
template <class T>
Owned<T> adopt(T* p) noexcept {
  return Owned<T>(p);
}

// A reference of the owner's own to a GObject that the caller was only lent.
template <class T>
Owned<T> ref(T* p) noexcept {
  return Owned<T>(p != nullptr ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

}  // namespace ordovane::platform::glib
