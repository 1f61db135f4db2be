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

// A release that is one call of a GLib-style function.
template <auto release>
struct Call {
  template <class T>
  void operator()(T* p) const noexcept {
    release(p);
  }
};

// How an owner gives its object back. A type not named here is a GObject. A library's own boxed
// type names its release beside the code that includes the library:
//   template <> struct glib::Release<SecretValue> : glib::Call<secret_value_unref> {};
template <class T>
struct Release : Call<g_object_unref> {};
template <>
struct Release<GError> : Call<g_error_free> {};
// Text that GLib hands over (g_strdup, gdk_atom_name, jsc_value_to_string …).
template <>
struct Release<char> : Call<g_free> {};
template <>
struct Release<GBytes> : Call<g_bytes_unref> {};
template <>
struct Release<GVariant> : Call<g_variant_unref> {};
template <>
struct Release<GHashTable> : Call<g_hash_table_unref> {};
template <>
struct Release<GUri> : Call<g_uri_unref> {};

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
