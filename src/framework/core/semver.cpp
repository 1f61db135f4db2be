#include "framework/core/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace ordovane::framework::semver {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

Result<uint64_t> number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return fail(fmt::format("{} is not a number", what));
  if (s.size() > 1 && s.front() == '0') return fail(fmt::format("{} has a leading zero", what));
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return fail(fmt::format("{} is too large", what));
  return n;
}

std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = is_digits(a);
  const bool nb = is_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a <=> b;
  }
  if (na != nb) return na ? std::weak_ordering::less : std::weak_ordering::greater;
  return a <=> b;
}

}  // namespace

std::weak_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (pre.empty() || o.pre.empty()) {
    if (pre.empty() == o.pre.empty()) return std::weak_ordering::equivalent;
    return pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  for (size_t i = 0; i < std::min(pre.size(), o.pre.size()); ++i) {
    if (auto c = compare_identifier(pre[i], o.pre[i]); c != 0) return c;
  }
  return pre.size() <=> o.pre.size();
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<Version> parse(std::string_view text) {
  auto refuse = [&](std::string why) { return fail(fmt::format("invalid version `{}`: {}", text, why)); };
  Version v;
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const auto build = rest.substr(plus + 1);
    for (auto part : split(build, '.')) {
      if (!is_identifier(part)) return refuse("bad build metadata");
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return refuse("bad pre-release");
      if (is_digits(part) && part.size() > 1 && part.front() == '0') return refuse("pre-release number with a leading zero");
      v.pre.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto parts = split(rest, '.');
  if (parts.size() != 3) return refuse("expected major.minor.patch");
  auto major = number(parts[0], "major");
  auto minor = number(parts[1], "minor");
  auto patch = number(parts[2], "patch");
  for (auto* n : {&major, &minor, &patch}) {
    if (!*n) return refuse(n->error());
  }
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace ordovane::framework::semver
