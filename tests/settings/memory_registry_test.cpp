// The registry of the Linux build, held in memory: the Windows registry's rules that the
// settings store and the registrar rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/memory_registry.h"

namespace {

class MemoryRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Closes every recorded handle; the results are not checked.
    for (HKEY key : m_open) Reg().CloseKey(key);
  }

  // A failure is reported without stopping the test, and nullptr is returned.
  HKEY Create(HKEY parent, const char* path, DWORD options = REG_OPTION_NON_VOLATILE) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, Reg().CreateKey(parent, path, options, KEY_ALL_ACCESS, &key)) << path;
    if (key != nullptr) m_open.push_back(key);
    return key;
  }
  // *out is cleared so that a failed open records nothing and leaves the handle null.
  LONG Open(HKEY parent, const char* path, HKEY* out, DWORD access = KEY_ALL_ACCESS) {
    *out = nullptr;
    const LONG result = Reg().OpenKey(parent, path, access, out);
    if (*out != nullptr) m_open.push_back(*out);
    return result;
  }
  // Any failure counts as absent; a successful handle stays recorded until TearDown.
  bool Exists(const char* path) {
    HKEY key = nullptr;
    return Open(HKEY_CURRENT_USER, path, &key) == ERROR_SUCCESS;
  }
  // The size includes the terminator, so "COM3" occupies 5 bytes.
  LONG SetText(HKEY key, const char* name, const std::string& text) {
    return Reg().SetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
  }
  // Returns all stored bytes, terminator included; errors become text such as "<error 2>" so they
  // can be compared like values.
  std::string Text(HKEY key, const char* name) {
    char buffer[512] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    const LONG result = Reg().QueryValue(key, name, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (result != ERROR_SUCCESS) return "<error " + std::to_string(result) + ">";
    return std::string(buffer, size);
  }
  // Walks the indexes up from 0 until ERROR_NO_MORE_ITEMS, stopping on any other error; on success
  // the size must equal strlen, without the terminator.
  std::vector<std::string> Subkeys(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD size = sizeof name;
      const LONG result = Reg().EnumKey(key, i, name, &size);
      if (result == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(ERROR_SUCCESS, result);
      if (result != ERROR_SUCCESS) break;
      EXPECT_EQ(std::strlen(name), size);
      names.push_back(name);
    }
    return names;
  }
  // Each test gets a registry of its own, so no keys carry over between tests.
  platform::MemoryRegistry m_reg;
  platform::Registry& Reg() { return m_reg; }
  std::vector<HKEY> m_open;
};

TEST_F(MemoryRegistryTest, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
  HKEY general = Create(HKEY_CURRENT_USER, "Software\\Harvel\\General");
  ASSERT_EQ(ERROR_SUCCESS, SetText(general, "Port", "COM3"));

  HKEY again = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "SOFTWARE\\harvel\\GENERAL", &again));
  // The terminator is part of the stored text, so the comparison uses 5 bytes.
  EXPECT_EQ(std::string("COM3", 5), Text(again, "PORT"));
  ASSERT_EQ(ERROR_SUCCESS, SetText(again, "port", "COM4"));  // the same value, not a second one
  EXPECT_EQ(std::string("COM4", 5), Text(general, "Port"));

  // Creating with another spelling finds the key; enumeration shows the first spelling.
  Create(HKEY_CURRENT_USER, "software\\HARVEL");
  HKEY software = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Software", &software));
  // The second spelling created nothing new; the key keeps the first spelling.
  EXPECT_EQ(std::vector<std::string>{"Harvel"}, Subkeys(software));
}

TEST_F(MemoryRegistryTest, ValueSizesFollowTheWin32Protocol) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Sizes");
  const BYTE bytes[] = {'C', 'O', 'M', '1', '0', 0};
  ASSERT_EQ(ERROR_SUCCESS, Reg().SetValue(key, "port", REG_SZ, bytes, sizeof bytes));

  DWORD type = 99;
  DWORD size = 0;
  // Null data asks only for the size: 6 bytes for "COM10" and its terminator.
  EXPECT_EQ(ERROR_SUCCESS, Reg().QueryValue(key, "port", &type, nullptr, &size)) << "size query";
  EXPECT_EQ(6u, size);
  EXPECT_EQ(REG_SZ, type);

  BYTE buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  size = 5;
  type = 99;
  // A 5-byte buffer gives ERROR_MORE_DATA, together with the needed size and the type, and nothing
  // is copied.
  EXPECT_EQ(ERROR_MORE_DATA, Reg().QueryValue(key, "port", &type, buffer, &size));
  EXPECT_EQ(6u, size) << "the size it takes";
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(0xEE, buffer[0]) << "a short buffer is left alone";

  size = 6;
  EXPECT_EQ(ERROR_SUCCESS, Reg().QueryValue(key, "port", nullptr, buffer, &size));
  EXPECT_EQ(0, std::memcmp(buffer, bytes, 6));

  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Reg().QueryValue(key, "file", nullptr, buffer, &size));
  // Data without a size pointer is refused.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Reg().QueryValue(key, "port", nullptr, buffer, nullptr));

  // The default value (no name or an empty one), an empty value and a number.
  ASSERT_EQ(ERROR_SUCCESS, SetText(key, nullptr, "default"));
  // A null name and an empty name address the same default value.
  EXPECT_EQ(std::string("default", 8), Text(key, ""));
  // A zero-length value with null data is accepted.
  ASSERT_EQ(ERROR_SUCCESS, Reg().SetValue(key, "empty", REG_BINARY, nullptr, 0));
  size = sizeof buffer;
  EXPECT_EQ(ERROR_SUCCESS, Reg().QueryValue(key, "empty", &type, buffer, &size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(REG_BINARY, type);
  const DWORD number = 0x12345678;
  ASSERT_EQ(ERROR_SUCCESS, Reg().SetValue(key, "n", REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4));
  DWORD back = 0;
  size = sizeof back;
  EXPECT_EQ(ERROR_SUCCESS, Reg().QueryValue(key, "n", &type, reinterpret_cast<BYTE*>(&back), &size));
  EXPECT_EQ(number, back);
  EXPECT_EQ(REG_DWORD, type);

  HKEY missing = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, "Software\\Nothing", &missing));
  EXPECT_EQ(nullptr, missing);
}

TEST_F(MemoryRegistryTest, VolatileKeysGoAtLogOffAndExistingKeysKeepTheirKind) {
  Create(HKEY_CURRENT_USER, "Software");
  HKEY general = Create(HKEY_CURRENT_USER, "Software\\Harvel\\General", REG_OPTION_VOLATILE);
  ASSERT_EQ(ERROR_SUCCESS, SetText(general, "port", "COM1"));
  // A persistent key asked for again as volatile stays persistent.
  Create(HKEY_CURRENT_USER, "Software", REG_OPTION_VOLATILE);
  // Below a volatile key everything is volatile.
  HKEY child = nullptr;
  // A non-volatile child of a volatile key is refused, and no handle is returned.
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE,
            Reg().CreateKey(general, "Lasting", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &child));
  EXPECT_EQ(nullptr, child);

  HKEY software = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Software", &software));
  // Volatile and persistent subkeys are listed together.
  EXPECT_EQ(std::vector<std::string>{"Harvel"}, Subkeys(software)) << "volatile subkeys are listed too";
  HKEY harvel = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Software\\Harvel", &harvel));
  // A persistent key below HKEY_CLASSES_ROOT, as the registrar makes, outlasts the session.
  Create(HKEY_CLASSES_ROOT, "AppID\\Norq.EXE");

  // LogOff drops every volatile key together with its values.
  m_reg.LogOff();
  EXPECT_FALSE(Exists("Software\\Harvel"));
  EXPECT_TRUE(Exists("Software"));
  HKEY appId = nullptr;
  // The persistent key under HKEY_CLASSES_ROOT is still there after the log-off.
  EXPECT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "AppID\\Norq.EXE", &appId));
  EXPECT_EQ(ERROR_KEY_DELETED, SetText(general, "port", "COM2")) << "a handle to a key that is gone";
  // Creating through a handle to a dropped key fails instead of bringing the key back.
  EXPECT_EQ(ERROR_KEY_DELETED, Reg().CreateKey(harvel, "General", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &child))
      << "a key below one that is gone is not made again";
  // Closing a dead handle still succeeds and releases it.
  EXPECT_EQ(ERROR_SUCCESS, Reg().CloseKey(general)) << "a dead handle is still closed as usual";
  // The handle is taken off the list so that TearDown does not close it a second time.
  m_open.erase(std::find(m_open.begin(), m_open.end(), general));

  // The next session makes it again from scratch.
  Create(HKEY_CURRENT_USER, "Software\\Harvel\\General", REG_OPTION_VOLATILE);
  EXPECT_TRUE(Exists("software\\harvel\\general"));
  HKEY fresh = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Software\\Harvel\\General", &fresh));
  // The recreated key is empty; 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ("<error 2>", Text(fresh, "port")) << "its values went with it";
}

TEST_F(MemoryRegistryTest, EnumerationIsOrderedAndReportsShortBuffers) {
  Create(HKEY_CURRENT_USER, "List\\beta");
  Create(HKEY_CURRENT_USER, "List\\Alpha", REG_OPTION_VOLATILE);
  Create(HKEY_CURRENT_USER, "List\\Gamma-Long-Name");
  HKEY list = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "List", &list));
  // Names sort without regard to case, and the volatile Alpha sorts among the persistent keys.
  EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "Gamma-Long-Name"}), Subkeys(list));

  char name[8];
  DWORD size = sizeof name;
  // "Gamma-Long-Name" has 15 characters; the 8-byte buffer is too short and the size reported is
  // 16.
  EXPECT_EQ(ERROR_MORE_DATA, Reg().EnumKey(list, 2, name, &size));
  EXPECT_EQ(16u, size) << "the buffer the name takes, terminator included";
  size = sizeof name;
  // Index 3 is past the last of the three subkeys.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, Reg().EnumKey(list, 3, name, &size));

  HKEY readOnly = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "List", &readOnly, KEY_QUERY_VALUE));
  size = sizeof name;
  // KEY_QUERY_VALUE alone does not allow enumeration.
  EXPECT_EQ(ERROR_ACCESS_DENIED, Reg().EnumKey(readOnly, 0, name, &size));
}

TEST_F(MemoryRegistryTest, DeletingTakesLeafKeysOnlyAndEndsTheirHandles) {
  HKEY app = Create(HKEY_CURRENT_USER, "Apps\\Norq");
  ASSERT_EQ(ERROR_SUCCESS, SetText(app, "v", "1"));
  Create(HKEY_CURRENT_USER, "Apps\\Norq\\Child", REG_OPTION_VOLATILE);

  // Any subkey, even a volatile one, blocks the delete.
  EXPECT_EQ(ERROR_ACCESS_DENIED, Reg().DeleteKey(HKEY_CURRENT_USER, "Apps\\Norq")) << "it has a subkey";
  EXPECT_EQ(ERROR_SUCCESS, Reg().DeleteKey(HKEY_CURRENT_USER, "Apps\\Norq\\Child"));
  // Deleting matches the name without regard to case.
  EXPECT_EQ(ERROR_SUCCESS, Reg().DeleteKey(HKEY_CURRENT_USER, "APPS\\NORQ"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Reg().DeleteKey(HKEY_CURRENT_USER, "Apps\\Norq"));
  EXPECT_FALSE(Exists("Apps\\Norq"));

  // A key of the same name made later is another key: the old handle stays dead.
  HKEY fresh = Create(HKEY_CURRENT_USER, "Apps\\Norq");
  // The old handle stays tied to the deleted key and does not reach the new key of the same name.
  EXPECT_EQ(ERROR_KEY_DELETED, SetText(app, "v", "2"));
  EXPECT_EQ("<error 2>", Text(fresh, "v"));

  HKEY apps = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Apps", &apps));
  EXPECT_EQ(std::vector<std::string>{"Norq"}, Subkeys(apps));
  // An empty path would mean the key itself, which DeleteKey refuses; a key has to be named from
  // its parent.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Reg().DeleteKey(apps, "")) << "a key is deleted by its parent";
  // The doubled backslash leaves an empty name between them.
  EXPECT_EQ(ERROR_INVALID_NAME, Reg().DeleteKey(HKEY_CURRENT_USER, "Apps\\\\Norq")) << "an empty name";
}

TEST_F(MemoryRegistryTest, HandlesAreCheckedAndRightsRespected) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Reg().CreateKey(HKEY_CURRENT_USER, "Software", 0, KEY_ALL_ACCESS, &key));
  EXPECT_EQ(ERROR_SUCCESS, Reg().CloseKey(key));
  // Closing the same handle twice is detected.
  EXPECT_EQ(ERROR_INVALID_HANDLE, Reg().CloseKey(key)) << "closed twice";
  EXPECT_EQ(ERROR_INVALID_HANDLE, SetText(key, "x", "y")) << "used after closing";

  int notAKey = 0;
  // A pointer the registry never returned is rejected as a handle.
  const HKEY bogus = reinterpret_cast<HKEY>(&notAKey);
  EXPECT_EQ(ERROR_INVALID_HANDLE, SetText(bogus, "x", "y"));
  EXPECT_EQ(ERROR_INVALID_HANDLE, Reg().CloseKey(bogus));
  EXPECT_EQ(ERROR_INVALID_HANDLE, SetText(nullptr, "x", "y"));

  // Predefined roots are never really open: closing one changes nothing.
  EXPECT_EQ(ERROR_SUCCESS, Reg().CloseKey(HKEY_CURRENT_USER));
  EXPECT_TRUE(Exists("Software"));

  HKEY readOnly = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Software", &readOnly, KEY_READ));
  // KEY_READ does not allow setting values.
  EXPECT_EQ(ERROR_ACCESS_DENIED, SetText(readOnly, "x", "y"));
  HKEY child = nullptr;
  // Creating a subkey needs write rights on the parent handle.
  EXPECT_EQ(ERROR_ACCESS_DENIED, Reg().CreateKey(readOnly, "Child", 0, KEY_ALL_ACCESS, &child));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Reg().CreateKey(HKEY_CURRENT_USER, "x", 0x10, KEY_ALL_ACCESS, &child))
      << "an option the store does not know";
}

}  // namespace
