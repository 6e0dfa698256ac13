// The application-identifier script and our registrar, applied to a registry in memory with the
// Windows registry's rules.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/appid_script.h"
#include "app/registrar.h"
#include "platform/posix/memory_registry.h"

namespace {

// The registry of the test that runs.
platform::MemoryRegistry* g_registry = nullptr;
// Dereferences g_registry, which RegistrarTest sets only between SetUp and TearDown; the
// AppIdScriptTest tests never call it, because they only read and parse the script.
platform::Registry& Reg() { return *g_registry; }

// Binary mode keeps the CR LF pairs as stored, so the comparison with the built-in bytes sees
// them. A file that cannot be opened gives an empty string, which then fails that comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "<missing>" for a key or value that is not there.
std::string Text(HKEY root, const char* path, const char* name) {
  // A null name reads the key's default value, as the check after registration does. The key is
  // closed before the query's result is tested, so a failed query does not leave it open.
  HKEY key = nullptr;
  if (Reg().OpenKey(root, path, KEY_READ, &key) != ERROR_SUCCESS) return "<missing>";
  char buffer[256] = {};
  DWORD size = sizeof buffer;
  DWORD type = 0;
  const LONG result = Reg().QueryValue(key, name, &type, reinterpret_cast<BYTE*>(buffer), &size);
  Reg().CloseKey(key);
  if (result != ERROR_SUCCESS) return "<missing>";
  EXPECT_EQ(REG_SZ, type);
  // After the query, size counts the bytes stored, so a string stored without its terminating zero
  // fails here even when the text matches.
  EXPECT_TRUE(size > 0 && buffer[size - 1] == '\0') << "stored with its terminator";
  return std::string(buffer);
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hex digits.
bool IsBracedGuid(const std::string& text) {
  // Each '.' stands for one upper-case hex digit; every other position must be that exact
  // character. A lower-case 'a' or a missing brace fails, and so does any length other than 38.
  const std::string shape = "{........-....-....-....-............}";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (shape[i] == '.' ? !hex : c != shape[i]) return false;
  }
  return true;
}

bool KeyExists(HKEY root, const char* path) {
  HKEY key = nullptr;
  if (Reg().OpenKey(root, path, KEY_READ, &key) != ERROR_SUCCESS) return false;
  Reg().CloseKey(key);
  return true;
}

std::vector<std::string> Subkeys(HKEY root, const char* path) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (Reg().OpenKey(root, path, KEY_READ, &key) != ERROR_SUCCESS) return names;
  char name[256];
  DWORD size = sizeof name;
  // size is both input and output: the call sets it to the length of the name it read, so it is
  // reset to the full buffer before each further index. The loop stops at the first result other
  // than success.
  for (DWORD i = 0; Reg().EnumKey(key, i, name, &size) == ERROR_SUCCESS; ++i, size = sizeof name) names.push_back(name);
  Reg().CloseKey(key);
  return names;
}

TEST(AppIdScriptTest, TheBuiltInBytesAreTheFileWithCrLfAndTabs) {
  // NORQ_SOURCE_DIR is a string literal joined to the path at compile time, so the test reads the
  // script file from the source tree.
  const std::string file = ReadFile(NORQ_SOURCE_DIR "/src/app/norq.rgs");
  ASSERT_EQ(file, std::string(AppIdScript())) << "the program carries the file as it is";

  std::vector<std::string> lines;
  size_t start = 0;
  // Only CR LF splits lines, so a bare LF would stay inside a line and fail the comparison. start
  // ends just past the last CR LF, which is what the size check below relies on.
  for (size_t end; (end = file.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(file.substr(start, end - start));
  }
  EXPECT_EQ(file.size(), start) << "the last line ends with CR LF too";
  ASSERT_EQ(11u, lines.size());
  // The fifth line begins with two tabs, so the 38 characters after them are the braced
  // identifier: two braces and 36 digits and hyphens.
  const std::string guid = lines[4].substr(2, 38);
  EXPECT_TRUE(IsBracedGuid(guid)) << guid;
  const std::string expected[] = {
      "HKCR", "{", "\tNoRemove AppID", "\t{", "\t\t" + guid + " = s 'Norq'", "\t\t'Norq.EXE'", "\t\t{",
      "\t\t\tval AppID = s " + guid, "\t\t}", "\t}", "}",
  };
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(expected[i], lines[i]) << "line " << i + 1 << ", tabs and all";
}

TEST(AppIdScriptTest, ParsesIntoTheTwoEntriesBelowAKeptAppIdKey) {
  SRegScript script;
  std::string error;
  ASSERT_TRUE(ParseRegScript(AppIdScript(), script, error)) << error;
  ASSERT_EQ(1u, script.roots.size());
  EXPECT_EQ(HKEY_CLASSES_ROOT, script.roots[0].hRoot);
  ASSERT_EQ(1u, script.roots[0].keys.size());
  const SRegKey& appId = script.roots[0].keys[0];
  EXPECT_EQ("AppID", appId.strName);
  EXPECT_TRUE(appId.bNoRemove);
  EXPECT_TRUE(appId.values.empty());
  // NoRemove on AppID is what keeps that shared key through removal, as
  // RegisterThenRemoveTwiceKeepsAppId checks.
  ASSERT_EQ(2u, appId.subkeys.size());

  const SRegKey& guid = appId.subkeys[0];
  EXPECT_TRUE(IsBracedGuid(guid.strName)) << guid.strName;
  EXPECT_FALSE(guid.bNoRemove);
  ASSERT_EQ(1u, guid.values.size());
  EXPECT_EQ("", guid.values[0].strName) << "the default value";
  EXPECT_EQ("Norq", guid.values[0].strText);
  EXPECT_TRUE(guid.subkeys.empty());

  const SRegKey& exe = appId.subkeys[1];
  EXPECT_EQ("Norq.EXE", exe.strName);
  ASSERT_EQ(1u, exe.values.size());
  EXPECT_EQ("AppID", exe.values[0].strName);
  EXPECT_EQ(REG_SZ, exe.values[0].dwType);
  EXPECT_EQ(guid.strName, exe.values[0].strText);
}

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // If parsing fails, the fatal failure ends SetUp before g_registry is set, and googletest then
    // skips the test body.
    ASSERT_TRUE(ParseRegScript(AppIdScript(), m_script, error)) << error;
    // The path follows the shape asserted in ParsesIntoTheTwoEntriesBelowAKeptAppIdKey: the first
    // subkey of the first key of the first root.
    m_guidPath = "AppID\\" + m_script.roots[0].keys[0].subkeys[0].strName;
    m_guid = m_script.roots[0].keys[0].subkeys[0].strName;
    g_registry = &m_registry;
  }
  // Clearing the pointer keeps a later test from reaching the registry of a fixture that has
  // already been destroyed.
  void TearDown() override { g_registry = nullptr; }

  platform::MemoryRegistry m_registry;
  SRegScript m_script;
  std::string m_guid;
  std::string m_guidPath;
};

TEST_F(RegistrarTest, RegisterThenRemoveTwiceKeepsAppId) {
  // Someone else's identifier below AppID, there before and after.
  HKEY other = nullptr;
  // The key is created together with its parent, so AppID exists before registration and must
  // still exist after removal.
  ASSERT_EQ(ERROR_SUCCESS, Reg().CreateKey(HKEY_CLASSES_ROOT, "AppID\\Other.EXE", 0, KEY_ALL_ACCESS, &other));
  Reg().CloseKey(other);

  ASSERT_EQ(ERROR_SUCCESS, UpdateRegistryFromScript(AppIdScript(), true, Reg()));
  EXPECT_EQ("Norq", Text(HKEY_CLASSES_ROOT, m_guidPath.c_str(), nullptr));
  EXPECT_EQ(m_guid, Text(HKEY_CLASSES_ROOT, "AppID\\Norq.EXE", "AppID"));
  m_registry.LogOff();
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "AppID\\Norq.EXE")) << "registration lasts";
  ASSERT_EQ(ERROR_SUCCESS, UpdateRegistryFromScript(AppIdScript(), true, Reg())) << "registering again is fine";

  // The second round finds nothing of its own to remove, and it must still succeed and leave
  // Other.EXE alone.
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(ERROR_SUCCESS, UpdateRegistryFromScript(AppIdScript(), false, Reg())) << "removal " << round;
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, m_guidPath.c_str()));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "AppID\\Norq.EXE"));
    EXPECT_EQ(std::vector<std::string>{"Other.EXE"}, Subkeys(HKEY_CLASSES_ROOT, "AppID"));
  }

  // With nothing there at all, removal has nothing to do and says so quietly.
  ASSERT_EQ(ERROR_SUCCESS, Reg().DeleteKey(HKEY_CLASSES_ROOT, "AppID\\Other.EXE"));
  // With AppID gone, removal must not create it again; the root path "" lists the keys directly
  // under the root.
  ASSERT_EQ(ERROR_SUCCESS, Reg().DeleteKey(HKEY_CLASSES_ROOT, "AppID"));
  EXPECT_EQ(ERROR_SUCCESS, UpdateRegistryFromScript(AppIdScript(), false, Reg()));
  EXPECT_TRUE(Subkeys(HKEY_CLASSES_ROOT, "").empty());
}

// Without ForceRemove, a key holding a subkey that the script does not name stays, while the
// identifier key is still removed.
TEST_F(RegistrarTest, RemovalKeepsAKeyThatHoldsKeysOfOthers) {
  ASSERT_EQ(ERROR_SUCCESS, UpdateRegistryFromScript(AppIdScript(), true, Reg()));
  HKEY foreign = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            Reg().CreateKey(HKEY_CLASSES_ROOT, "AppID\\Norq.EXE\\Added", 0, KEY_ALL_ACCESS, &foreign));
  Reg().CloseKey(foreign);
  EXPECT_EQ(ERROR_SUCCESS, UpdateRegistryFromScript(AppIdScript(), false, Reg()));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, m_guidPath.c_str()));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "AppID\\Norq.EXE\\Added"));
}

TEST_F(RegistrarTest, ForceRemoveClearsTheWholeTreeAndNumbersAreStored) {
  // Inside quotes a doubled quote stands for one quote. A 'd' value is stored as a four-byte
  // number, written either as decimal or as quoted hex.
  const char* script =
      "HKEY_CURRENT_USER\r\n{\r\n\tForceRemove Tool = s 'x'\r\n\t{\r\n"
      "\t\tval Count = d 42\r\n\t\tval Mask = d '0xFFFFFFFF'\r\n\t\tval 'With ''quote''' = s 'it''s'\r\n"
      "\t\tSub\r\n\t}\r\n}\r\n";
  HKEY stale = nullptr;
  // A stale tree below Tool; ForceRemove clears it when registering, so afterwards only the
  // script's Sub is left.
  ASSERT_EQ(ERROR_SUCCESS, Reg().CreateKey(HKEY_CURRENT_USER, "Tool\\Stale\\Deeper", 0, KEY_ALL_ACCESS, &stale));
  Reg().CloseKey(stale);

  std::string error;
  ASSERT_EQ(ERROR_SUCCESS, UpdateRegistryFromScript(script, true, Reg(), &error)) << error;
  EXPECT_EQ(std::vector<std::string>{"Sub"}, Subkeys(HKEY_CURRENT_USER, "Tool")) << "registering started afresh";
  EXPECT_EQ("it's", Text(HKEY_CURRENT_USER, "Tool", "With 'quote'"));
  HKEY tool = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Reg().OpenKey(HKEY_CURRENT_USER, "Tool", KEY_READ, &tool));
  const std::pair<const char*, DWORD> numbers[] = {{"Count", 42u}, {"Mask", 0xFFFFFFFFu}};
  for (const auto& [name, expected] : numbers) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    EXPECT_EQ(ERROR_SUCCESS, Reg().QueryValue(tool, name, &type, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(REG_DWORD, type);
    EXPECT_EQ(4u, size);
    EXPECT_EQ(expected, value) << name;
  }
  Reg().CloseKey(tool);

  HKEY added = nullptr;
  // Added lies two levels below Tool, yet ForceRemove on removal takes the whole tree, unlike the
  // NoRemove-free case above.
  ASSERT_EQ(ERROR_SUCCESS, Reg().CreateKey(HKEY_CURRENT_USER, "Tool\\Sub\\Added", 0, KEY_ALL_ACCESS, &added));
  Reg().CloseKey(added);
  EXPECT_EQ(ERROR_SUCCESS, UpdateRegistryFromScript(script, false, Reg()));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Tool")) << "ForceRemove takes what others added too";
}

TEST_F(RegistrarTest, AScriptWithAFaultIsRefusedWholeWithItsLine) {
  // Each begins with a sound entry, so a registrar that applied as it read would leave "Good".
  const std::string good = "HKCU\r\n{\r\n\tGood = s 'yes'\r\n}\r\n";
  struct Case {
    const char* what;
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"a key block never closed", good + "HKCU\r\n{\r\n\tKey\r\n\t{\r\n", 8},
      {"a root block never closed", good + "HKCU\r\n{\r\n\tKey\r\n", 6},
      {"a '}' too many", good + "}\r\n", 5},
      {"an unknown root", good + "HKXX\r\n{\r\n}\r\n", 5},
      {"a root without a block", good + "HKCU Key\r\n", 5},
      {"an unknown value type", good + "HKCU\r\n{\r\n\tKey = x 'text'\r\n}\r\n", 7},
      {"a missing closing quote", good + "HKCU\r\n{\r\n\tKey = s 'text\r\n}\r\n", 7},
      {"a quote inside a word", good + "HKCU\r\n{\r\n\tKe'y\r\n}\r\n", 7},
      {"words run together after a quote", good + "HKCU\r\n{\r\n\t'Key'{\r\n\t}\r\n}\r\n", 7},
      {"a value outside any key", good + "HKCU\r\n{\r\n\tval X = s 'y'\r\n}\r\n", 7},
      {"a value without '='", good + "HKCU\r\n{\r\n\tKey\r\n\t{\r\n\t\tval X s 'y'\r\n\t}\r\n}\r\n", 9},
      {"a value without data", good + "HKCU\r\n{\r\n\tKey = s\r\n}\r\n", 7},
      {"no number", good + "HKCU\r\n{\r\n\tKey = d 'many'\r\n}\r\n", 7},
      {"a number too big", good + "HKCU\r\n{\r\n\tKey = d 4294967296\r\n}\r\n", 7},
      {"both removal flags", good + "HKCU\r\n{\r\n\tNoRemove ForceRemove Key\r\n}\r\n", 7},
      {"a flag we do not support", good + "HKCU\r\n{\r\n\tDelete Key\r\n}\r\n", 7},
      {"a flag without a key", good + "HKCU\r\n{\r\n\tNoRemove\r\n", 7},
      {"a key name with a path in it", good + "HKCU\r\n{\r\n\t'A\\B'\r\n}\r\n", 7},
      {"a control character", good + "HKCU\r\n{\r\n\tKey\x01\r\n}\r\n", 7},
      {"nothing at all", "", 1},
  };
  for (const Case& c : cases) {
    SRegScript script;
    std::string error;
    EXPECT_FALSE(ParseRegScript(c.text, script, error)) << c.what;
    EXPECT_TRUE(script.roots.empty()) << c.what;
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with "line N: ".
    EXPECT_EQ(0u, error.rfind("line " + std::to_string(c.line) + ": ", 0)) << c.what << ": " << error;

    std::string reported;
    // The registrar must refuse the whole script with ERROR_INVALID_DATA and pass on the parser's
    // message unchanged. The check on "Good" proves that nothing was written before the fault was
    // found.
    EXPECT_EQ(ERROR_INVALID_DATA, UpdateRegistryFromScript(c.text, true, Reg(), &reported)) << c.what;
    EXPECT_EQ(error, reported);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Good")) << c.what << ": nothing is applied";
  }
}

}  // namespace
