// CRegistry and the dialog's settings on a registry in memory with the Windows registry's rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/memory_registry.h"
#include "ui/registry.h"
#include "ui/settings.h"

namespace {

// The test's own registry; the settings calls get it in place of the machine's.
platform::MemoryRegistry* g_registry = nullptr;
// Valid only between SetUp and TearDown, while g_registry points at the fixture's registry.
platform::Registry& Reg() { return *g_registry; }

// These wrappers pass the test registry to the settings functions.
BOOL LoadSettings(std::string& port, std::string& file) { return ::LoadSettings(port, file, Reg()); }
BOOL SavePort(const std::string& port) { return ::SavePort(port, Reg()); }
BOOL SaveFile(const std::string& file) { return ::SaveFile(file, Reg()); }

// The registry, with every CloseKey written down: which handles a CRegistry closes is what
// the registry itself cannot show.
class ClosingRecorder : public platform::Registry {
 public:
  // Every call except CloseKey is passed to the test registry unchanged.
  LONG OpenKey(HKEY parent, const char* path, DWORD access, HKEY* out) override {
    return Reg().OpenKey(parent, path, access, out);
  }
  LONG CreateKey(HKEY parent, const char* path, DWORD options, DWORD access, HKEY* out) override {
    return Reg().CreateKey(parent, path, options, access, out);
  }
  LONG QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) override {
    return Reg().QueryValue(key, name, type, data, size);
  }
  LONG SetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) override {
    return Reg().SetValue(key, name, type, data, size);
  }
  LONG EnumKey(HKEY key, DWORD index, char* name, DWORD* size) override {
    return Reg().EnumKey(key, index, name, size);
  }
  LONG DeleteKey(HKEY parent, const char* path) override { return Reg().DeleteKey(parent, path); }
  // The handle is recorded before forwarding, so failed closes are listed too.
  LONG CloseKey(HKEY key) override {
    closed.push_back(key);
    return Reg().CloseKey(key);
  }
  // Every handle passed to CloseKey, in call order and including repeats.
  std::vector<HKEY> closed;
};

class SettingsTest : public ::testing::Test {
 protected:
  // The raw value as stored, whatever its length.
  static std::string Stored(const char* name) {
    // Reads through a handle of its own and closes it again, so the recorder tests see no extra
    // closes from the settings code; the returned bytes include any terminator.
    HKEY key = nullptr;
    if (Reg().OpenKey(HKEY_CURRENT_USER, SETTINGS_KEY, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    std::vector<BYTE> data(1024);
    DWORD size = static_cast<DWORD>(data.size());
    const LONG result = Reg().QueryValue(key, name, nullptr, data.data(), &size);
    Reg().CloseKey(key);
    if (result != ERROR_SUCCESS) return "<no value>";
    return std::string(reinterpret_cast<const char*>(data.data()), size);
  }
  // Opens with KEY_READ and closes again right away; any failure counts as absent.
  static bool KeyExists(const char* path) {
    HKEY key = nullptr;
    if (Reg().OpenKey(HKEY_CURRENT_USER, path, KEY_READ, &key) != ERROR_SUCCESS) return false;
    Reg().CloseKey(key);
    return true;
  }
  // Points the free functions at this test's registry.
  void SetUp() override { g_registry = &m_registry; }
  void TearDown() override { g_registry = nullptr; }

  platform::MemoryRegistry m_registry;
};

TEST_F(SettingsTest, AFirstStartCreatesTheKeyVolatileAndLeavesTheFieldsEmpty) {
  std::string port;
  std::string file;
  // A first load returns FALSE and leaves both fields empty, yet it creates the settings key.
  EXPECT_FALSE(LoadSettings(port, file));
  EXPECT_EQ("", port);
  EXPECT_EQ("", file);
  EXPECT_TRUE(KeyExists(SETTINGS_KEY));
  EXPECT_EQ("<no value>", Stored(SETTING_PORT)) << "the key is made empty";

  ASSERT_TRUE(SavePort("Communications Port (COM1)"));
  ASSERT_TRUE(SaveFile("/home/op/image.ird"));
  // 26 characters plus the terminator make 27 stored bytes.
  EXPECT_EQ(std::string("Communications Port (COM1)", 27), Stored(SETTING_PORT)) << "stored with its terminator";
  EXPECT_TRUE(LoadSettings(port, file));
  EXPECT_EQ("Communications Port (COM1)", port);
  EXPECT_EQ("/home/op/image.ird", file);

  // Logging off takes the key along: the next start is a first start again. SOFTWARE, HARVEL
  // and General were all new, so all volatile.
  m_registry.LogOff();
  EXPECT_FALSE(KeyExists("SOFTWARE"));
  std::string port2 = "kept";
  std::string file2 = "kept";
  // With the key gone again, the load reports a first start and leaves the fields as they were.
  EXPECT_FALSE(LoadSettings(port2, file2));
  EXPECT_EQ("kept", port2);
  EXPECT_EQ("kept", file2);
}

TEST_F(SettingsTest, AKeyThatIsThereKeepsItsKind) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Reg().CreateKey(HKEY_CURRENT_USER, "Software", 0, KEY_ALL_ACCESS, &key));
  Reg().CloseKey(key);
  std::string port;
  std::string file;
  LoadSettings(port, file);
  EXPECT_TRUE(KeyExists(SETTINGS_KEY));
  m_registry.LogOff();
  // SOFTWARE existed before the load, so it stays persistent.
  EXPECT_TRUE(KeyExists("SOFTWARE")) << "the key that was there stays";
  EXPECT_FALSE(KeyExists("SOFTWARE\\HARVEL")) << "the new keys below it were volatile";
}

TEST_F(SettingsTest, SavingNeverCreatesTheKey) {
  // Before any load the key does not exist, so both saves fail.
  EXPECT_FALSE(SavePort("COM3"));
  EXPECT_FALSE(SaveFile("/x.ird"));
  EXPECT_EQ("<no key>", Stored(SETTING_PORT));

  // Deleted while the dialog is open: a later save does not bring it back.
  std::string port;
  std::string file;
  LoadSettings(port, file);
  ASSERT_EQ(ERROR_SUCCESS, Reg().DeleteKey(HKEY_CURRENT_USER, SETTINGS_KEY));
  // A save after the key is deleted fails and does not create the key again.
  EXPECT_FALSE(SavePort("COM3"));
  EXPECT_FALSE(SaveFile("/x.ird"));
  EXPECT_EQ("<no key>", Stored(SETTING_FILE));
}

TEST_F(SettingsTest, TextsUpTo199CharactersComeBackLongerOnesAreStoredButNotRead) {
  std::string port;
  std::string file;
  LoadSettings(port, file);
  // The lengths bracket the 199-character limit of a read.
  for (size_t length : {size_t{0}, size_t{1}, size_t{198}, size_t{199}, size_t{200}, size_t{260}}) {
    const std::string text(length, 'p');
    ASSERT_TRUE(SavePort(text));
    EXPECT_EQ(text + '\0', Stored(SETTING_PORT)) << length << " characters are stored whole";
    CRegistry reg(HKEY_LOCAL_MACHINE, Reg());
    ASSERT_TRUE(reg.OpenKey(HKEY_CURRENT_USER, SETTINGS_KEY));
    std::string out = "before";
    // The value is always stored whole; only the read is bounded.
    const BOOL read = reg.ReadString(SETTING_PORT, out);
    if (length <= 199) {
      EXPECT_TRUE(read) << length;
      EXPECT_EQ(text, out);
      EXPECT_EQ(ERROR_SUCCESS, reg.m_lLastResult);
    } else {
      EXPECT_FALSE(read) << length;
      EXPECT_EQ("before", out) << "the field keeps its value";
      EXPECT_EQ(ERROR_MORE_DATA, reg.m_lLastResult);
    }
    // The size recorded is the stored byte count, length plus terminator, whether or not the read
    // succeeded.
    EXPECT_EQ(length + 1, reg.m_dwLastSize);
    EXPECT_EQ(REG_SZ, reg.m_dwLastType);
  }
}

TEST_F(SettingsTest, AnyTypeIsReadAsTextUpToItsFirstZeroByte) {
  struct Case {
    const char* what;
    DWORD type;
    std::string bytes;
    std::string expected;
  };
  // Each case stores bytes of a different type under the port name; the read must stop at the
  // first zero byte or at the end.
  const Case cases[] = {
      {"a number", REG_DWORD, std::string("A1\0\0", 4), "A1"},
      {"bytes without a zero", REG_BINARY, "COM7", "COM7"},
      {"text with an inner zero", REG_SZ, std::string("COM1\0junk", 10), "COM1"},
      {"nothing at all", REG_BINARY, "", ""},
  };
  std::string port;
  std::string file;
  LoadSettings(port, file);
  for (const Case& c : cases) {
    CRegistry reg(HKEY_LOCAL_MACHINE, Reg());
    ASSERT_TRUE(reg.OpenKey(HKEY_CURRENT_USER, SETTINGS_KEY));
    ASSERT_EQ(ERROR_SUCCESS, Reg().SetValue(reg.m_hKey, SETTING_PORT, c.type,
                                            reinterpret_cast<const BYTE*>(c.bytes.data()),
                                            static_cast<DWORD>(c.bytes.size())));
    std::string out = "before";
    EXPECT_TRUE(reg.ReadString(SETTING_PORT, out)) << c.what;
    EXPECT_EQ(c.expected, out) << c.what;
    EXPECT_EQ(c.type, reg.m_dwLastType) << c.what;
    // The recorded size is the stored byte count, not the length of the text returned.
    EXPECT_EQ(c.bytes.size(), reg.m_dwLastSize) << c.what;
  }
}

TEST_F(SettingsTest, TheRecordShowsTheLastCall) {
  CRegistry reg(HKEY_LOCAL_MACHINE, Reg());
  // The constructor's root becomes the initial m_hKey, and the path starts empty.
  EXPECT_EQ(HKEY_LOCAL_MACHINE, reg.m_hKey);
  EXPECT_EQ("", reg.m_strKeyPath);

  EXPECT_FALSE(reg.OpenKey(HKEY_CURRENT_USER, SETTINGS_KEY));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg.m_lLastResult);
  EXPECT_EQ(SETTINGS_KEY, reg.m_strKeyPath);
  // A failed open still records the path and the error, but holds no key.
  EXPECT_EQ(nullptr, reg.m_hKey) << "a failed open holds no key";

  EXPECT_TRUE(reg.CreateKey(HKEY_CURRENT_USER, "SOFTWARE\\Other"));
  // CreateKey changes the handle but not m_strKeyPath.
  EXPECT_EQ(SETTINGS_KEY, reg.m_strKeyPath) << "creating leaves the path of the last open";
  EXPECT_NE(nullptr, reg.m_hKey);

  EXPECT_TRUE(reg.WriteString("name", "abc"));
  EXPECT_EQ(REG_SZ, reg.m_dwLastType);
  // "abc" plus its terminator makes 4 bytes.
  EXPECT_EQ(4u, reg.m_dwLastSize);

  std::string out = "kept";
  EXPECT_FALSE(reg.ReadString("missing", out));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg.m_lLastResult);
  // A failed read leaves the output unchanged.
  EXPECT_EQ("kept", out);

  // A null path opens the root itself, clears the recorded path and resets the recorded type and
  // size to 0.
  EXPECT_TRUE(reg.OpenKey(HKEY_CURRENT_USER, nullptr));
  EXPECT_EQ("", reg.m_strKeyPath);
  EXPECT_EQ(0u, reg.m_dwLastType);
  EXPECT_EQ(0u, reg.m_dwLastSize);

  reg.CloseKey();
  EXPECT_FALSE(reg.WriteString("name", "abc")) << "no key, no write";
  // After CloseKey there is no handle, so the write fails with ERROR_INVALID_HANDLE.
  EXPECT_EQ(ERROR_INVALID_HANDLE, reg.m_lLastResult);
}

TEST_F(SettingsTest, EveryHandleIsClosedOnceAndThePredefinedRootNever) {
  std::string port;
  std::string file;
  LoadSettings(port, file);

  ClosingRecorder recorder;
  {
    // A CRegistry that only ever held the root closes nothing when it goes out of scope.
    CRegistry reg(HKEY_LOCAL_MACHINE, recorder);  // the dialog's way: the root is never used
  }
  EXPECT_TRUE(recorder.closed.empty()) << "closing HKEY_LOCAL_MACHINE would close it for everyone";

  HKEY first = nullptr;
  {
    CRegistry reg(HKEY_LOCAL_MACHINE, recorder);
    ASSERT_TRUE(reg.OpenKey(HKEY_CURRENT_USER, SETTINGS_KEY));
    first = reg.m_hKey;
    reg.CloseKey();
    EXPECT_EQ(nullptr, reg.m_hKey);
  }
  // The explicit close cleared m_hKey, so the destructor had nothing left to close.
  EXPECT_EQ(std::vector<HKEY>{first}, recorder.closed) << "an explicit close, then nothing more";

  recorder.closed.clear();
  {
    CRegistry reg(HKEY_LOCAL_MACHINE, recorder);
    ASSERT_TRUE(reg.OpenKey(HKEY_CURRENT_USER, SETTINGS_KEY));
    first = reg.m_hKey;
    // A second open closes the handle it replaces.
    ASSERT_TRUE(reg.OpenKey(HKEY_CURRENT_USER, "SOFTWARE"));  // replaces the first handle
    EXPECT_EQ(std::vector<HKEY>{first}, recorder.closed);
    EXPECT_FALSE(reg.OpenKey(HKEY_CURRENT_USER, "SOFTWARE\\Missing"));
    // The failed open closed the SOFTWARE handle and holds nothing afterwards.
    EXPECT_EQ(2u, recorder.closed.size()) << "a failed open lets go of what it held";
  }
  EXPECT_EQ(2u, recorder.closed.size()) << "the destructor finds nothing left to close";
  // Every recorded handle is now unknown to the registry, which proves each close took effect.
  for (HKEY key : recorder.closed) EXPECT_EQ(ERROR_INVALID_HANDLE, Reg().CloseKey(key)) << "all were really closed";
}

}  // namespace
