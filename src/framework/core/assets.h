// The page's embedded files: a table that the build generates from a folder (each file brotli-
// compressed by the `ordovane-embed-assets` tool), the store that answers a lookup with freshly
// decompressed bytes, and the rules by which a request of the page is answered from the store.
//
// The web view (the GTK layer) serves the custom scheme through `serve`; the application context holds
// the store. Read-only data: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ordovane::framework {

struct AssetEntry {
  std::string_view path;  // with its leading "/"
  const unsigned char* data = nullptr;
  size_t size = 0;           // stored (compressed) bytes
  size_t original_size = 0;  // bytes after decompression
};

// Sorted by path (byte order), as the tool writes it.
using AssetTable = std::span<const AssetEntry>;

class AssetStore {
 public:
  AssetStore() = default;
  explicit AssetStore(AssetTable table) : table_(table) {}

  // The decompressed bytes of the entry whose path equals `path`; nothing for a miss or for data
  // that fails to decompress. No decompressed copy is kept: every hit decompresses again.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  AssetTable entries() const { return table_; }

 private:
  const AssetEntry* find(std::string_view path) const;

  AssetTable table_;
};

struct ServedAsset {
  std::string path;  // the entry that answered
  std::string bytes;
  std::string_view mime_type;
};

// Answers a request of the page. `request_path` is the address's path alone (no query or
// fragment). One trailing "/" is dropped, the rest percent-decoded, an empty path means
// "index.html"; then the path, the path + ".html", the path + "/index.html" and finally
// "/index.html" are looked up, and the first hit answers. Nothing only when even "/index.html" is
// missing.
std::optional<ServedAsset> serve(const AssetStore& store, std::string_view request_path);

// The content type for a file name's extension ("text/html" for ".html"); unknown ones are
// "application/octet-stream".
std::string_view mime_type(std::string_view path);

}  // namespace ordovane::framework
