// The file-backed registry of the Linux build, on real files in a temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/registry_sandbox.h"

namespace fs = std::filesystem;

namespace {

// Every test reaches the file-backed registry only through this call; the files it checks are
// looked for below the folders that m_box supplies.
platform::Registry& Reg() { return platform::RealRegistry(); }

class FileRegistryTest : public ::testing::Test {
 protected:
  // Closes every handle the helpers recorded, including ones whose key was deleted or dropped by
  // LogOff; the results are not checked.
  void TearDown() override {
    for (HKEY key : m_open) Reg().CloseKey(key);
  }

  // A failed create is reported but does not stop the test: it returns nullptr, and later calls on
  // that handle then get ERROR_INVALID_HANDLE, as SetText(nullptr, ...) shows.
  HKEY Create(HKEY parent, const char* path, DWORD options = REG_OPTION_NON_VOLATILE) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, Reg().CreateKey(parent, path, options, KEY_ALL_ACCESS, &key)) << path;
    if (key != nullptr) m_open.push_back(key);
    return key;
  }
  // *out is cleared first, so after a failed open the caller sees nullptr and nothing is added to
  // m_open; the result code is handed back for the test to check.
  LONG Open(HKEY parent, const char* path, HKEY* out, DWORD access = KEY_ALL_ACCESS) {
    *out = nullptr;
    const LONG result = Reg().OpenKey(parent, path, access, out);
    if (*out != nullptr) m_open.push_back(*out);
    return result;
  }
  // Any failure counts as absent, whether the key is missing or the name is refused; a handle that
  // does open stays recorded until TearDown.
  bool Exists(const char* path) {
    HKEY key = nullptr;
    return Open(HKEY_CURRENT_USER, path, &key) == ERROR_SUCCESS;
  }
  // The size counts the terminator, so "COM3" is stored as 5 bytes; this is why reads compare
  // against std::string("COM3", 5).
  static LONG SetText(HKEY key, const char* name, const std::string& text) {
    return Reg().SetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
  }
  // Returns every stored byte, terminator included. A failure comes back as text such as "<error
  // 2>" for ERROR_FILE_NOT_FOUND, so that an error can be compared with EXPECT_EQ like a value.
  static std::string Text(HKEY key, const char* name) {
    char buffer[512] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    const LONG result = Reg().QueryValue(key, name, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (result != ERROR_SUCCESS) return "<error " + std::to_string(result) + ">";
    return std::string(buffer, size);
  }
  // Asks for indexes 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS. Any other error fails the test
  // and ends the walk. On success the returned size must equal strlen, which leaves out the
  // terminator; on ERROR_MORE_DATA it counts the terminator instead.
  static std::vector<std::string> Subkeys(HKEY key) {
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
  // A missing folder gives an empty list instead of letting the iterator throw; folders and files
  // are both listed.
  static std::vector<std::string> FilesBelow(const fs::path& dir) {
    std::vector<std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) files.push_back(entry.path().string());
    return files;
  }

  // The test's own folders and environment, used through Persistent(), Volatile(), Dir(), Set,
  // Unset and LogOff.
  RegistrySandbox m_box;
  // Handles still to be closed in TearDown, in the order they were opened.
  std::vector<HKEY> m_open;
};

TEST_F(FileRegistryTest, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
  HKEY general = Create(HKEY_CURRENT_USER, "Software\\Harvel\\General");
  ASSERT_EQ(ERROR_SUCCESS, SetText(general, "Port", "COM3"));

  HKEY again = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "SOFTWARE\\harvel\\GENERAL", &again));
  // The stored terminator is part of the comparison, because Text returns all 5 stored bytes.
  EXPECT_EQ(std::string("COM3", 5), Text(again, "PORT"));
  ASSERT_EQ(ERROR_SUCCESS, SetText(again, "port", "COM4"));  // the same value, not a second one
  EXPECT_EQ(std::string("COM4", 5), Text(general, "Port"));

  // Creating with another spelling finds the key; enumeration shows the first spelling.
  Create(HKEY_CURRENT_USER, "software\\HARVEL");
  HKEY software = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Software", &software));
  // Only one subkey exists despite the two spellings, and it keeps the spelling of the first
  // create.
  EXPECT_EQ(std::vector<std::string>{"Harvel"}, Subkeys(software));
  // On disk each part of the path is lowercased, with k. before key names and v. before value
  // names, so the file path is the same whatever spelling the caller used.
  EXPECT_TRUE(fs::exists(m_box.Persistent() / "HKEY_CURRENT_USER/k.software/k.harvel/k.general/v.port"));
}

TEST_F(FileRegistryTest, ValueSizesFollowTheWin32Protocol) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Sizes");
  const BYTE bytes[] = {'C', 'O', 'M', '1', '0', 0};
  ASSERT_EQ(ERROR_SUCCESS, Reg().SetValue(key, "port", REG_SZ, bytes, sizeof bytes));

  DWORD type = 99;
  DWORD size = 0;
  // Null data asks only for the size: 6, which is "COM10" plus its terminator.
  EXPECT_EQ(ERROR_SUCCESS, Reg().QueryValue(key, "port", &type, nullptr, &size)) << "size query";
  EXPECT_EQ(6u, size);
  EXPECT_EQ(REG_SZ, type);

  BYTE buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  size = 5;
  type = 99;
  // A 5-byte buffer is one byte short, so the call returns ERROR_MORE_DATA and still reports the
  // needed size of 6 and the type.
  EXPECT_EQ(ERROR_MORE_DATA, Reg().QueryValue(key, "port", &type, buffer, &size));
  EXPECT_EQ(6u, size) << "the size it takes";
  EXPECT_EQ(REG_SZ, type);
  // Nothing is copied into a short buffer, not even part of the value.
  EXPECT_EQ(0xEE, buffer[0]) << "a short buffer is left alone";

  size = 6;
  EXPECT_EQ(ERROR_SUCCESS, Reg().QueryValue(key, "port", nullptr, buffer, &size));
  EXPECT_EQ(0, std::memcmp(buffer, bytes, 6));

  // An absent name fails with ERROR_FILE_NOT_FOUND even though the buffer would be large enough.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Reg().QueryValue(key, "file", nullptr, buffer, &size));
  // A data buffer without a size pointer is refused.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Reg().QueryValue(key, "port", nullptr, buffer, nullptr));

  // The default value (no name or an empty one), an empty value and a number.
  ASSERT_EQ(ERROR_SUCCESS, SetText(key, nullptr, "default"));
  // A null name and an empty name both address the default value, so text stored under nullptr
  // reads back under "".
  EXPECT_EQ(std::string("default", 8), Text(key, ""));
  // A zero-length value with null data is accepted and reads back with size 0 and its type.
  ASSERT_EQ(ERROR_SUCCESS, Reg().SetValue(key, "empty", REG_BINARY, nullptr, 0));
  size = sizeof buffer;
  EXPECT_EQ(ERROR_SUCCESS, Reg().QueryValue(key, "empty", &type, buffer, &size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(REG_BINARY, type);
  const DWORD number = 0x12345678;
  // A REG_DWORD round-trips as its 4 raw bytes.
  ASSERT_EQ(ERROR_SUCCESS, Reg().SetValue(key, "n", REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4));
  DWORD back = 0;
  size = sizeof back;
  EXPECT_EQ(ERROR_SUCCESS, Reg().QueryValue(key, "n", &type, reinterpret_cast<BYTE*>(&back), &size));
  EXPECT_EQ(number, back);
  EXPECT_EQ(REG_DWORD, type);

  HKEY missing = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, "Software\\Nothing", &missing));
  // A failed open leaves the handle null.
  EXPECT_EQ(nullptr, missing);
}

TEST_F(FileRegistryTest, VolatileKeysGoAtLogOffAndExistingKeysKeepTheirKind) {
  Create(HKEY_CURRENT_USER, "Software");
  HKEY general = Create(HKEY_CURRENT_USER, "Software\\Harvel\\General", REG_OPTION_VOLATILE);
  ASSERT_EQ(ERROR_SUCCESS, SetText(general, "port", "COM1"));
  // A persistent key asked for again as volatile stays persistent.
  Create(HKEY_CURRENT_USER, "Software", REG_OPTION_VOLATILE);
  // Below a volatile key everything is volatile.
  HKEY child = nullptr;
  // Below a volatile key a non-volatile create is refused with ERROR_CHILD_MUST_BE_VOLATILE and no
  // handle is returned.
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE,
            Reg().CreateKey(general, "Lasting", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &child));
  EXPECT_EQ(nullptr, child);

  HKEY software = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Software", &software));
  // Enumeration joins the keys of the persistent and the volatile folders under the one parent.
  EXPECT_EQ(std::vector<std::string>{"Harvel"}, Subkeys(software)) << "volatile subkeys are listed too";
  // Harvel and General were new under the persistent Software, so both were written only on the
  // volatile side.
  EXPECT_TRUE(fs::is_directory(m_box.Volatile() / "HKEY_CURRENT_USER/k.software/k.harvel/k.general"));
  EXPECT_FALSE(fs::exists(m_box.Persistent() / "HKEY_CURRENT_USER/k.software/k.harvel"));

  // After the sandbox's log-off the volatile keys are gone, while the persistent Software is kept.
  m_box.LogOff();
  EXPECT_FALSE(Exists("Software\\Harvel"));
  EXPECT_TRUE(Exists("Software"));
  // A handle opened before the log-off now reports ERROR_KEY_DELETED instead of writing anywhere.
  EXPECT_EQ(ERROR_KEY_DELETED, SetText(general, "port", "COM2")) << "a handle to a key that is gone";

  // The next session makes it again from scratch.
  Create(HKEY_CURRENT_USER, "Software\\Harvel\\General", REG_OPTION_VOLATILE);
  // The recreated key is found with a different case.
  EXPECT_TRUE(Exists("software\\harvel\\general"));

  // A volatile-side folder that only led further down (its persistent key removed by hand)
  // becomes the key when one of that name is made; what is below it without a name is no key.
  fs::create_directories(m_box.Volatile() / "HKEY_CURRENT_USER/k.session/k.inner");
  // The create takes over the existing k.session folder, and the key works normally afterwards.
  HKEY session = Create(HKEY_CURRENT_USER, "Session", REG_OPTION_VOLATILE);
  EXPECT_EQ(ERROR_SUCCESS, SetText(session, "x", "y"));
  EXPECT_FALSE(Exists("Session\\Inner"));
}

TEST_F(FileRegistryTest, NamesThatCouldLeaveTheStoreAreRefused) {
  const fs::path outside = m_box.Dir() / "outside";
  fs::create_directories(outside);
  // Each entry holds parent steps, empty parts from a doubled, leading or trailing backslash, a
  // forward slash, or a control byte; create, open and delete must all reject it with
  // ERROR_INVALID_NAME.
  const char* const badPaths[] = {
      "..", "Software\\..\\..\\..\\outside", ".", "Software\\\\Harvel", "\\Software", "Software\\",
      "/tmp/evil", "Soft/ware", "a\x01z", "a\x7fz",
  };
  for (const char* path : badPaths) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_INVALID_NAME, Reg().CreateKey(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &key)) << path;
    EXPECT_EQ(ERROR_INVALID_NAME, Reg().OpenKey(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, &key)) << path;
    EXPECT_EQ(ERROR_INVALID_NAME, Reg().DeleteKey(HKEY_CURRENT_USER, path)) << path;
  }
  // A single 254-character key name is refused as well.
  const std::string longName(254, 'x');
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_INVALID_NAME, Reg().CreateKey(HKEY_CURRENT_USER, longName.c_str(), 0, KEY_ALL_ACCESS, &key));

  HKEY good = Create(HKEY_CURRENT_USER, "Software");
  // Value names go into file names, so dots, slashes and a newline are refused for setting and for
  // querying alike.
  for (const char* name : {"..", "../../outside/x", "/etc/passwd", "a/b", "line\nbreak"}) {
    EXPECT_EQ(ERROR_INVALID_NAME, SetText(good, name, "x")) << name;
    DWORD size = 0;
    EXPECT_EQ(ERROR_INVALID_NAME, Reg().QueryValue(good, name, nullptr, nullptr, &size)) << name;
  }
  // A backslash is fine in a value name: it is no path there.
  EXPECT_EQ(ERROR_SUCCESS, SetText(good, "a\\b", "x"));
  // The backslash name is matched without regard to case, like any other value name.
  EXPECT_EQ(std::string("x", 2), Text(good, "A\\B"));

  // None of the refused calls put anything in the folder that lies outside the store.
  EXPECT_TRUE(FilesBelow(outside).empty());
  // At the top of the sandbox folder only the persistent store and the test's own outside folder
  // may exist.
  for (const auto& entry : fs::directory_iterator(m_box.Dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "persistent" || name == "outside") << name;
  }
}

TEST_F(FileRegistryTest, EnumerationIsOrderedAndReportsShortBuffers) {
  Create(HKEY_CURRENT_USER, "List\\beta");
  Create(HKEY_CURRENT_USER, "List\\Alpha", REG_OPTION_VOLATILE);
  Create(HKEY_CURRENT_USER, "List\\Gamma-Long-Name");
  HKEY list = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "List", &list));
  // The order is alphabetical without regard to case, and the volatile Alpha sorts among the
  // persistent keys.
  EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "Gamma-Long-Name"}), Subkeys(list));

  char name[8];
  DWORD size = sizeof name;
  // Index 2 is "Gamma-Long-Name", which has 15 characters and does not fit 8 bytes; the size
  // returned is 16.
  EXPECT_EQ(ERROR_MORE_DATA, Reg().EnumKey(list, 2, name, &size));
  EXPECT_EQ(16u, size) << "the buffer the name takes, terminator included";
  size = sizeof name;
  // Index 3 is one past the last of the three subkeys.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, Reg().EnumKey(list, 3, name, &size));

  HKEY readOnly = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "List", &readOnly, KEY_QUERY_VALUE));
  size = sizeof name;
  // KEY_QUERY_VALUE alone does not allow listing subkeys.
  EXPECT_EQ(ERROR_ACCESS_DENIED, Reg().EnumKey(readOnly, 0, name, &size));
}

TEST_F(FileRegistryTest, DeletingTakesLeafKeysOnlyAndEndsTheirHandles) {
  HKEY app = Create(HKEY_CURRENT_USER, "Apps\\Norq");
  ASSERT_EQ(ERROR_SUCCESS, SetText(app, "v", "1"));
  Create(HKEY_CURRENT_USER, "Apps\\Norq\\Child", REG_OPTION_VOLATILE);

  // A key with any subkey, even a volatile one, cannot be deleted.
  EXPECT_EQ(ERROR_ACCESS_DENIED, Reg().DeleteKey(HKEY_CURRENT_USER, "Apps\\Norq")) << "it has a subkey";
  EXPECT_EQ(ERROR_SUCCESS, Reg().DeleteKey(HKEY_CURRENT_USER, "Apps\\Norq\\Child"));
  // Once the child is gone, the parent can be deleted under another spelling.
  EXPECT_EQ(ERROR_SUCCESS, Reg().DeleteKey(HKEY_CURRENT_USER, "APPS\\NORQ"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Reg().DeleteKey(HKEY_CURRENT_USER, "Apps\\Norq"));
  EXPECT_FALSE(Exists("Apps\\Norq"));

  // A key of the same name made later is another key: the old handle stays dead.
  HKEY fresh = Create(HKEY_CURRENT_USER, "Apps\\Norq");
  // The old handle belongs to the deleted key, not to its name, so it does not reach the new key.
  EXPECT_EQ(ERROR_KEY_DELETED, SetText(app, "v", "2"));
  // The new key starts with no values; 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ("<error 2>", Text(fresh, "v"));

  HKEY apps = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Apps", &apps));
  // After the delete and the re-create, Apps's folder holds only its own name file and the new
  // k.norq, with no leftovers from the deleted key.
  for (const auto& entry : fs::directory_iterator(m_box.Persistent() / "HKEY_CURRENT_USER/k.apps")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "#name" || name == "k.norq") << "left behind: " << name;
  }
}

TEST_F(FileRegistryTest, HandlesAreCheckedAndRightsRespected) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Reg().CreateKey(HKEY_CURRENT_USER, "Software", 0, KEY_ALL_ACCESS, &key));
  EXPECT_EQ(ERROR_SUCCESS, Reg().CloseKey(key));
  // The second close of the same handle is detected.
  EXPECT_EQ(ERROR_INVALID_HANDLE, Reg().CloseKey(key)) << "closed twice";
  EXPECT_EQ(ERROR_INVALID_HANDLE, SetText(key, "x", "y")) << "used after closing";

  int notAKey = 0;
  // A pointer the registry never handed out must be rejected as a handle.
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
  // Making a subkey needs write rights on the parent handle, whatever access is asked for the
  // child.
  EXPECT_EQ(ERROR_ACCESS_DENIED, Reg().CreateKey(readOnly, "Child", 0, KEY_ALL_ACCESS, &child));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Reg().CreateKey(HKEY_CURRENT_USER, "x", 0x10, KEY_ALL_ACCESS, &child))
      << "an option the store does not know";
}

TEST_F(FileRegistryTest, ValueFilesAreWrittenWholeAndNeverFollowedThroughLinks) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software");
  // The value is overwritten three times before the folder is checked.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ERROR_SUCCESS, SetText(key, "port", "COM" + std::to_string(i)));
  const fs::path dir = m_box.Persistent() / "HKEY_CURRENT_USER/k.software";
  for (const auto& entry : fs::directory_iterator(dir)) {
    // After each write, no file with #tmp in its name may remain.
    EXPECT_EQ(entry.path().filename().string().find("#tmp"), std::string::npos) << "temporary file left";
  }

  // A damaged file is reported, not read as a value.
  std::ofstream(dir / "v.broken", std::ios::binary) << "NRQ";
  DWORD size = 0;
  EXPECT_EQ(ERROR_REGISTRY_CORRUPT, Reg().QueryValue(key, "broken", nullptr, nullptr, &size));

  // A link planted in place of a value is neither read through nor written through.
  const fs::path target = m_box.Dir() / "target";
  // The explicit length of 14 keeps the embedded zero bytes, so the later byte-for-byte comparison
  // covers them.
  const std::string stored("NRQV\1\0\0\0secret", 14);
  std::ofstream(target, std::ios::binary) << stored;
  fs::create_symlink(target, dir / "v.linked");
  // A symbolic link in place of a value file is reported as corrupt rather than read.
  EXPECT_EQ(ERROR_REGISTRY_CORRUPT, Reg().QueryValue(key, "linked", nullptr, nullptr, &size));
  // Setting the value replaces the link with a regular value file.
  ASSERT_EQ(ERROR_SUCCESS, SetText(key, "linked", "mine"));
  EXPECT_EQ(std::string("mine", 5), Text(key, "linked"));
  std::ifstream in(target, std::ios::binary);
  // The bytes of the link's target are unchanged.
  EXPECT_EQ(stored, std::string(std::istreambuf_iterator<char>(in), {})) << "the link's target was not touched";
}

// Without a folder of our own for volatile keys, a private one in the temporary folder is used,
// and only while nobody else can have a hand in it.
TEST_F(FileRegistryTest, TheTemporaryFallbackIsUsedOnlyWhenItIsOursAlone) {
  const fs::path tmp = m_box.Dir() / "tmp";
  fs::create_directories(tmp);
  // With neither volatile-folder variable set, volatile keys must fall back to a folder under
  // TMPDIR.
  m_box.Unset("NORQ_REGISTRY_VOLATILE_DIR");
  m_box.Unset("XDG_RUNTIME_DIR");
  m_box.Set("TMPDIR", tmp.string());
  // The fallback folder name is built from the effective user id.
  const fs::path own = tmp / ("norq-" + std::to_string(geteuid()));

  HKEY key = Create(HKEY_CURRENT_USER, "Session", REG_OPTION_VOLATILE);
  ASSERT_NE(nullptr, key);
  struct stat st {};
  // lstat reports the entry itself and does not follow a link; its mode must be exactly 0700.
  ASSERT_EQ(0, lstat(own.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  EXPECT_TRUE(fs::is_directory(own / "registry/HKEY_CURRENT_USER/k.session"));
  // The folder is removed so that each case below starts with nothing at that path.
  fs::remove_all(own);

  // If a refused folder were followed, this folder's Session key would become visible.
  const fs::path planted = tmp / "planted";
  fs::create_directories(planted / "registry/HKEY_CURRENT_USER/k.session");
  std::ofstream(planted / "registry/HKEY_CURRENT_USER/k.session/#name") << "Session";
  struct Case {
    const char* what;
    void (*make)(const fs::path& own, const fs::path& planted);
  };
  const Case cases[] = {
      {"a link to another folder", [](const fs::path& o, const fs::path& p) { fs::create_directory_symlink(p, o); }},
      {"a folder others may enter",
       [](const fs::path& o, const fs::path&) {
         fs::create_directory(o);
         chmod(o.c_str(), 0777);
       }},
      {"a file", [](const fs::path& o, const fs::path&) { std::ofstream(o) << "x"; }},
  };
  // Each case occupies the fallback path with something not solely the user's: the volatile create
  // must be refused, and Session must not be found there.
  for (const Case& c : cases) {
    c.make(own, planted);
    HKEY refused = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              Reg().CreateKey(HKEY_CURRENT_USER, "Other", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &refused))
        << c.what;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Reg().OpenKey(HKEY_CURRENT_USER, "Session", KEY_ALL_ACCESS, &refused))
        << c.what << ": keys in there are not believed";
    // The path is cleared before the next case.
    fs::remove_all(own);
  }
  // Nothing was written into the planted folder through the link.
  EXPECT_FALSE(fs::exists(planted / "registry/HKEY_CURRENT_USER/k.other"));

  if (geteuid() == 0) {  // only root can hand a folder to another user
    fs::create_directory(own, tmp);
    chmod(own.c_str(), 0700);
    // The folder has the right mode but belongs to a user other than root.
    ASSERT_EQ(0, chown(own.c_str(), 65534, 65534));
    HKEY refused = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              Reg().CreateKey(HKEY_CURRENT_USER, "Other", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &refused))
        << "a folder of another user";
  }
}

TEST_F(FileRegistryTest, DefaultPlacesFollowTheXdgFolders) {
  m_box.Unset("NORQ_REGISTRY_DIR");
  m_box.Unset("NORQ_REGISTRY_VOLATILE_DIR");
  m_box.Set("XDG_CONFIG_HOME", (m_box.Dir() / "config").string());
  m_box.Set("XDG_RUNTIME_DIR", (m_box.Dir() / "run").string());
  Create(HKEY_CURRENT_USER, "Lasting");
  Create(HKEY_CURRENT_USER, "Passing", REG_OPTION_VOLATILE);
  Create(HKEY_CLASSES_ROOT, "AppID");
  // Persistent keys go under XDG_CONFIG_HOME/norq/registry/<root>, volatile ones under
  // XDG_RUNTIME_DIR/norq/registry/<root>.
  EXPECT_TRUE(fs::is_directory(m_box.Dir() / "config/norq/registry/HKEY_CURRENT_USER/k.lasting"));
  EXPECT_TRUE(fs::is_directory(m_box.Dir() / "run/norq/registry/HKEY_CURRENT_USER/k.passing"));
  // HKEY_CLASSES_ROOT gets its own folder beside HKEY_CURRENT_USER in the persistent store.
  EXPECT_TRUE(fs::is_directory(m_box.Dir() / "config/norq/registry/HKEY_CLASSES_ROOT/k.appid"));

  // A relative setting is no place at all: the next one in line is used.
  m_box.Set("XDG_CONFIG_HOME", "relative/config");
  m_box.Set("HOME", (m_box.Dir() / "home").string());
  Create(HKEY_CURRENT_USER, "Lasting");
  // With the relative XDG_CONFIG_HOME ignored, the store falls back to HOME/.config.
  EXPECT_TRUE(fs::is_directory(m_box.Dir() / "home/.config/norq/registry/HKEY_CURRENT_USER/k.lasting"));
  // Nothing was made relative to the working folder.
  EXPECT_FALSE(fs::exists("relative"));
}

}  // namespace

// A FIFO in the place of a value file or a key's name file is refused at once: opened blocking,
// it would hold the start until some writer came along.
TEST_F(FileRegistryTest, AFifoInTheStoreIsRefusedWithoutWaiting) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software");
  Create(key, "Harvel");
  const fs::path dir = m_box.Persistent() / "HKEY_CURRENT_USER/k.software";
  // A FIFO takes the place of the value file of port.
  ASSERT_EQ(0, mkfifo((dir / "v.port").c_str(), 0600));
  fs::remove(dir / "k.harvel/#name");
  // Harvel's name file is swapped for a FIFO, which enumerating the subkeys of Software would
  // read.
  ASSERT_EQ(0, mkfifo((dir / "k.harvel/#name").c_str(), 0600));
  struct Case {
    const char* name;
    fs::path fifo;
    // std::function holds the capturing lambdas, so each case can be run on a thread of its own.
    std::function<void()> call;
  } cases[] = {
      {"value", dir / "v.port", [key] {
         DWORD size = 0;
         EXPECT_NE(ERROR_SUCCESS, Reg().QueryValue(key, "port", nullptr, nullptr, &size));
       }},
      {"key name", dir / "k.harvel/#name", [key] { Subkeys(key); }},
  };
  for (const Case& c : cases) {
    // Running the call on another thread lets the test notice a blocked open instead of hanging.
    auto done = std::async(std::launch::async, c.call);
    const bool prompt = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!prompt) {
      // Let the blocked open go, so that the test ends.
      const int fd = open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    // The thread must finish before the cases leave scope.
    done.wait();
    EXPECT_TRUE(prompt) << c.name << ": the read waited on the FIFO";
  }
}
