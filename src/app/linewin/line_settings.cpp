/*
 * Keeps the line window's settings as string values under one registry key, reached through the
 * platform::Registry each function is given. Numbers are written as decimal text and read back
 * only if they are all digits and inside a range, and the ticked ports go in one value joined with
 * ';'. Loading starts from the struct's defaults and replaces a field only when its value reads
 * back well, so a missing key or a bad value leaves that default. Saving tries every value even
 * after one fails and reports whether all of them were written.
 */
#include "app/linewin/line_settings.h"

#include <cstdlib>

namespace {

constexpr DWORD kMaxText = 4096;

// Only REG_SZ values are taken; any other type, and any status but ERROR_SUCCESS, leaves *out
// untouched. The buffer is cut to the byte count returned and its trailing NULs dropped, since
// Write stores the terminator as part of the value.
bool Read(platform::Registry& registry, HKEY key, const char* name, std::string* out) {
  std::string buffer(kMaxText, '\0');
  DWORD type = 0, size = kMaxText;
  if (registry.QueryValue(key, name, &type, reinterpret_cast<BYTE*>(&buffer[0]), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  buffer.resize(size);
  while (!buffer.empty() && buffer.back() == '\0') buffer.pop_back();
  *out = buffer;
  return true;
}

// *out changes only for 1 to 9 digits whose value lies in [low, high]. Nine digits always fit in
// unsigned, so strtoul cannot overflow here. For example, count "0" or "12x" leaves count at its
// default of 1.
void ReadNumber(platform::Registry& registry, HKEY key, const char* name, unsigned low, unsigned high, unsigned* out) {
  std::string text;
  if (!Read(registry, key, name, &text) || text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value >= low && value <= high) *out = static_cast<unsigned>(value);
}

bool Write(platform::Registry& registry, HKEY key, const char* name, const std::string& value) {
  return registry.SetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

}  // namespace

// Names are joined in order. An empty list gives "", which SplitPortNames turns back into no
// names.
std::string JoinPortNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ";") + name;
  return text;
}

// Empty pieces are dropped: "COM5;;COM7;" gives COM5 and COM7, and "" gives an empty list. After
// the last ';', from equals text.size(), so the loop still reads the empty tail and then stops at
// npos.
std::vector<std::string> SplitPortNames(const std::string& text) {
  std::vector<std::string> names;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t end = text.find(';', from);
    const std::string name = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (!name.empty()) names.push_back(name);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return names;
}

LineWindowSettings LoadLineSettings(platform::Registry& registry) {
  LineWindowSettings settings;
  HKEY key = nullptr;
  if (registry.OpenKey(HKEY_CURRENT_USER, kLineSettingsKey, KEY_READ, &key) != ERROR_SUCCESS) return settings;
  Read(registry, key, "image", &settings.image);
  std::string text;
  if (Read(registry, key, "ports", &text)) settings.ports = SplitPortNames(text);
  // Any mode text but "count" means box after box.
  if (Read(registry, key, "mode", &text)) settings.boxAfterBox = text != "count";
  ReadNumber(registry, key, "count", 1, 1000000, &settings.count);
  ReadNumber(registry, key, "retries", 0, 100, &settings.retries);
  Read(registry, key, "reset_cmd", &settings.resetCmd);
  ReadNumber(registry, key, "reset_timeout", 1, 3600, &settings.resetTimeout);
  Read(registry, key, "expect_boot", &settings.expectBoot);
  Read(registry, key, "log", &settings.logPath);
  registry.CloseKey(key);
  return settings;
}

bool SaveLineSettings(const LineWindowSettings& settings, platform::Registry& registry) {
  HKEY key = nullptr;
  if (registry.CreateKey(HKEY_CURRENT_USER, kLineSettingsKey, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS)
    return false;
  bool ok = Write(registry, key, "image", settings.image);
  // Write is called before "&& ok", so a failed write never skips the ones after it.
  ok = Write(registry, key, "ports", JoinPortNames(settings.ports)) && ok;
  ok = Write(registry, key, "mode", settings.boxAfterBox ? "repeat" : "count") && ok;
  ok = Write(registry, key, "count", std::to_string(settings.count)) && ok;
  ok = Write(registry, key, "retries", std::to_string(settings.retries)) && ok;
  ok = Write(registry, key, "reset_cmd", settings.resetCmd) && ok;
  ok = Write(registry, key, "reset_timeout", std::to_string(settings.resetTimeout)) && ok;
  ok = Write(registry, key, "expect_boot", settings.expectBoot) && ok;
  ok = Write(registry, key, "log", settings.logPath) && ok;
  registry.CloseKey(key);
  return ok;
}
