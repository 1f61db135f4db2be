#include "framework/core/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace ordovane::framework {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

const AssetEntry* AssetStore::find(std::string_view path) const {
  auto it = std::lower_bound(table_.begin(), table_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == table_.end() || it->path != path) return nullptr;
  return &*it;
}

bool AssetStore::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::string> AssetStore::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  std::string out(entry->original_size, '\0');
  size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(entry->size, entry->data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->original_size) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve(const AssetStore& store, std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "/index.html";
  } else if (path.front() != '/') {
    path.insert(0, 1, '/');
  }

  for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (auto bytes = store.get(candidate)) {
      ServedAsset out{std::move(candidate), std::move(*bytes), {}};
      out.mime_type = mime_type(out.path);
      return out;
    }
  }
  return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = name.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      if (std::ranges::equal(ext, suffix, [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
          })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace ordovane::framework
