// The dialog's behaviour without a box: start-up, the status line and its holds, the load
// command's refusals, file choice, drop and port choice.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "support/headless_host.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "ui/norq_dlg.h"

namespace {

// Settings store that exists only after its first LoadOrCreate; the flags let a test see whether
// start-up created it and which values a later load hands back.
class RecordingSettings : public DialogSettings {
 public:
  // On a store that does not exist yet, the call only creates it and leaves port and file as the
  // caller had them; only a later call copies back values that were saved.
  void LoadOrCreate(std::string* port, std::string* file) override {
    if (!exists) {
      exists = true;
      created = true;
      return;
    }
    if (hasPort) *port = port_;
    if (hasFile) *file = file_;
  }
  // Saves are dropped while the store does not exist, so a dialog that never reaches its settings
  // leaves port_ and file_ as the test set them.
  void SavePort(const std::string& p) override {
    if (exists) port_ = p, hasPort = true;
  }
  void SaveFile(const std::string& f) override {
    if (exists) file_ = f, hasFile = true;
  }
  bool exists = false, created = false, hasPort = false, hasFile = false;
  std::string port_, file_;
};

// Sixteen entries, COM1 to COM16 in that order, each with "\\\\.\\" before its name as the device
// path and FALSE in the fourth field; the combo lines follow this order.
PortList NtPorts() {
  PortList list;
  for (int n = 1; n <= 16; ++n) {
    std::string name = "COM" + std::to_string(n);
    list.push_back(SSerInfo{"\\\\.\\" + name, name, name, FALSE, name});
  }
  return list;
}

// Make wires the settings and a discovery that hands back a copy of the given ports, then attaches
// the dialog to the host before OnInitDialog runs start-up; path is the command-line file, empty
// for none.
class Dialog : public ::testing::Test {
 protected:
  void Make(PortList ports, std::string path = "") {
    DialogServices services;
    services.settings = &settings;
    services.discoverPorts = [ports](PortList& list) { list = ports; };
    dlg = std::make_unique<CNorqDlg>(path, host, services);
    host.Attach(*dlg);
    dlg->OnInitDialog();
  }
  HeadlessHost host;
  RecordingSettings settings;
  std::unique_ptr<CNorqDlg> dlg;
  TempDir dir;
};

}  // namespace

TEST_F(Dialog, FirstStartCreatesTheSettingsAndSelectsTheFirstPort) {
  Make(NtPorts());
  EXPECT_TRUE(settings.created);
  EXPECT_EQ(host.ComboGetCurSel(), 0);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Q-Burst Download Manager.");
  EXPECT_EQ(host.Text(IDC_PERCENT_TEXT), "0%");
  EXPECT_EQ(host.Text(IDC_FILE_EDIT), "");
  EXPECT_EQ(host.m_rangeHigh, 100);
  EXPECT_TRUE(host.m_boxes.empty());
}

TEST_F(Dialog, SavedPortSelectsTheFirstLineAfterTheTopThatBeginsWithIt) {
  struct Case {
    const char* saved;
    int line;
  } cases[] = {{"COM1", 9}, {"COM16", 15}, {"com3", 2}, {"COM99", -1}};
  for (const Case& c : cases) {
    HeadlessHost h;
    RecordingSettings s;
    s.exists = true;
    s.hasPort = true;
    s.port_ = c.saved;
    DialogServices services;
    services.settings = &s;
    services.discoverPorts = [](PortList& list) { list = NtPorts(); };
    CNorqDlg d("", h, services);
    h.Attach(d);
    d.OnInitDialog();
    EXPECT_EQ(h.ComboGetCurSel(), c.line) << c.saved;
    // With no selected line the load fails even with a file marked ready, and the port stays
    // closed.
    if (c.line < 0) {
      // No line selected: the load command has no port to open.
      d.m_bFileReady = 1;
      d.OnLoad();
      EXPECT_EQ(h.Text(IDC_STATUS_TEXT), "Initializing Failed!") << c.saved;
      EXPECT_FALSE(d.m_comm.IsOpen());
    }
  }
}

// With an empty list start-up shows one box, disables loading and returns before it reaches the
// settings, so created stays false.
TEST_F(Dialog, NoPortsFoundSaysSoAndDisablesLoading) {
  Make({});
  ASSERT_EQ(host.m_boxes.size(), 1u);
  EXPECT_EQ(host.m_boxes[0].text, "Not available Serial Port");
  EXPECT_EQ(host.m_boxes[0].caption, "Error");
  EXPECT_EQ(host.m_boxes[0].type, MB_OK);
  EXPECT_FALSE(host.Enabled(IDC_LOAD));
  EXPECT_FALSE(settings.created) << "initialisation ends before the settings";
}

// Discovery throws a std::string after adding one port: the text is shown as the box, the port
// added before the throw still fills the combo, and start-up goes on to its normal status text.
TEST_F(Dialog, DiscoveryFailureIsShownAndTheDialogCarriesOn) {
  DialogServices services;
  services.settings = &settings;
  services.discoverPorts = [](PortList& list) {
    list.push_back(SSerInfo{"\\\\.\\COM1", "COM1", "COM1", FALSE, "COM1"});
    throw std::string("Could not read from HKLM\\Enum\\BIOS");
  };
  dlg = std::make_unique<CNorqDlg>("", host, services);
  host.Attach(*dlg);
  dlg->OnInitDialog();
  ASSERT_EQ(host.m_boxes.size(), 1u);
  EXPECT_EQ(host.m_boxes[0].text, "Could not read from HKLM\\Enum\\BIOS");
  EXPECT_EQ(host.m_combo.Count(), 1);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Q-Burst Download Manager.");
}

// A hold of 3 keeps the pending text through 60 timer ticks; the 61st clears it and stops the
// timer.
TEST_F(Dialog, StatusHoldsAndNotes) {
  Make(NtPorts());
  dlg->m_strPendingMsg = "held";
  dlg->ShowStatus(3);
  host.Tick(*dlg, TIMER_STATUS, 60);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "held");
  host.Tick(*dlg, TIMER_STATUS);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "");
  EXPECT_FALSE(host.TimerRunning(TIMER_STATUS));

  // A text without a limit stops a running countdown.
  dlg->ShowStatus(3);
  // Ten ticks into a hold, ShowStatus(-1) sets a text that 100 more ticks leave in place.
  host.Tick(*dlg, TIMER_STATUS, 10);
  dlg->m_strPendingMsg = "stays";
  dlg->ShowStatus(-1);
  host.Tick(*dlg, TIMER_STATUS, 100);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "stays");

  // Notes: none at all does nothing; a code other than -1 holds the pending text.
  EXPECT_EQ(dlg->OnStatusNote(0, 0), 0);
  // A note with code 5 holds the pending text just as ShowStatus does: 100 ticks keep it and the
  // next clears it.
  auto* note = new DL_NOTE{};
  note->nCode = 5;
  dlg->m_strPendingMsg = "five holds";
  dlg->OnStatusNote(reinterpret_cast<WPARAM>(note), 0);
  host.Tick(*dlg, TIMER_STATUS, 100);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "five holds");
  host.Tick(*dlg, TIMER_STATUS);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "");
  // A text note without its terminator is cut at the record's end, never read beyond it.
  note = new DL_NOTE{};
  note->nCode = -1;
  // Every byte of szText is 'x' with no terminator; the status shows 51 characters.
  std::memset(note->szText, 'x', sizeof note->szText);
  dlg->OnStatusNote(reinterpret_cast<WPARAM>(note), 0);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), std::string(51, 'x'));

  // Progress 42 of 100 moves the bar to 42 and the percent text to "42%".
  dlg->OnProgressNote(42, 100);
  EXPECT_EQ(host.m_progress, 42);
  EXPECT_EQ(host.Text(IDC_PERCENT_TEXT), "42%");
}

// Each call flips the four controls, so a second call gives back the state the first one changed.
TEST_F(Dialog, ToggleControlsPairsUp) {
  Make(NtPorts());
  dlg->ToggleControls();
  for (int id : {IDC_CHOOSE_FILE, IDC_FILE_EDIT, IDC_LOAD, IDC_PORT_COMBO}) EXPECT_FALSE(host.Enabled(id));
  dlg->ToggleControls();
  for (int id : {IDC_CHOOSE_FILE, IDC_FILE_EDIT, IDC_LOAD, IDC_PORT_COMBO}) EXPECT_TRUE(host.Enabled(id));
}

// The missing file is refused before any port is tried, and the file box is emptied; the 10-byte
// image then reaches the port, which cannot open because the device path does not exist.
TEST_F(Dialog, LoadRefusesAMissingFileAndAPortThatWillNotOpen) {
  PortList ports = {SSerInfo{"/dev/does-not-exist-norq", "", "Gone (ttyX)", FALSE, "Gone"}};
  Make(ports);
  dlg->m_strFileEdit = dir.File("missing.ird");
  dlg->OnLoad();
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Please Select File !");
  EXPECT_EQ(host.Text(IDC_FILE_EDIT), "");
  EXPECT_FALSE(dlg->m_comm.IsOpen());

  dlg->m_strFileEdit = dir.Image("image.ird", 10);
  dlg->OnLoad();
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Initializing Failed!");
  EXPECT_FALSE(host.TimerRunning(TIMER_WATCHDOG));
  EXPECT_FALSE(dlg->IsWorkerAlive());
  // A failed open leaves no watchdog and no worker, turns the controls back on, and clears its
  // text after 61 ticks.
  for (int id : {IDC_CHOOSE_FILE, IDC_FILE_EDIT, IDC_LOAD, IDC_PORT_COMBO}) EXPECT_TRUE(host.Enabled(id));
  host.Tick(*dlg, TIMER_STATUS, 61);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "");
}

// The relative name is resolved against the working directory at start-up, so the directory is
// changed only around Make and the expected value is the full path with its 123-byte size.
TEST_F(Dialog, CommandLineFileIsProbedToItsFullPath) {
  std::string image = dir.Image("cmdline.ird", 123);
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  PortList ports = {SSerInfo{"/dev/does-not-exist-norq", "", "Gone", FALSE, "Gone"}};
  Make(ports, "cmdline.ird");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(dlg->m_strFilePath, image);
  EXPECT_EQ(host.Text(IDC_FILE_EDIT), image);
  EXPECT_EQ(dlg->m_nFileSize, 123u);
  // The automatic start ran the load command, which could not open the port.
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Initializing Failed!");
}

// A load asked for on the command line that cannot begin ends the process once its reason has
// been shown, so that a script never waits on a window; the image remembered from an earlier
// run is never loaded in place of the one named.
TEST(CommandLineLoad, ThatCannotBeginEndsWithItsOwnCode) {
  // Each case names the expected status text, exit code and the start of the single line written
  // for the caller.
  struct Case {
    const char* what;
    bool imageThere;
    bool portOpens;
    const char* status;
    int code;
    const char* said;
  };
  TempDir dir;
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  // The settings remember another image, so a missing named file must not fall back to it.
  const std::string remembered = dir.Image("remembered.ird", 5);
  const Case cases[] = {
      {"missing image, remembered image there", false, true, "Please Select File !", kExitImageUnreadable,
       "Norq: cannot open the image "},
      {"port will not open", true, false, "Initializing Failed!", kExitLoadNotStarted,
       "Norq: cannot open the port Gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessHost host;
    RecordingSettings settings;
    settings.exists = settings.hasFile = true;
    settings.file_ = remembered;
    // The named path is a real 7-byte image or a file that was never written; the device is the
    // pty side that opens or a path that cannot.
    const std::string named = c.imageThere ? dir.Image("named.ird", 7) : dir.File("missing.ird");
    const std::string device = c.portOpens ? pty.SlavePath() : std::string("/dev/does-not-exist-norq");
    DialogServices services;
    services.settings = &settings;
    services.discoverPorts = [device](PortList& list) { list = {SSerInfo{device, "", "Gone", FALSE, "Gone"}}; };
    CNorqDlg dlg(named, host, services);
    host.Attach(dlg);
    dlg.OnInitDialog();
    EXPECT_EQ(host.Text(IDC_STATUS_TEXT), c.status);
    EXPECT_FALSE(dlg.m_comm.IsOpen()) << "nothing reaches the box";
    EXPECT_FALSE(dlg.IsWorkerAlive());
    if (!c.imageThere) {
      EXPECT_EQ(dlg.m_strFilePath, "");
      EXPECT_EQ(host.Text(IDC_FILE_EDIT), named) << "the box shows the path that failed";
    }
    ASSERT_EQ(host.m_callerLines.size(), 1u);
    // rfind with position 0 returns 0 only when the line starts with the expected text.
    EXPECT_EQ(host.m_callerLines[0].rfind(c.said, 0), 0u) << host.m_callerLines[0];
    // The reason stays for its hold, then the process ends with the case's code.
    host.Tick(dlg, TIMER_STATUS, 60);
    EXPECT_TRUE(host.ExitCodes().empty());
    host.Tick(dlg, TIMER_STATUS);
    EXPECT_EQ(host.ExitCodes(), std::vector<int>{c.code});
    EXPECT_EQ(settings.file_, remembered) << "the remembered image is kept";
  }
}

// With no ports and an image named on the command line, the same error box is shown and then the
// process ends with kExitLoadNotStarted.
TEST_F(Dialog, ACommandLineLoadWithNoPortAtAllEndsOnceTheBoxIsClosed) {
  Make({}, dir.Image("named.ird", 7));
  ASSERT_EQ(host.m_boxes.size(), 1u);
  EXPECT_EQ(host.m_boxes[0].text, "Not available Serial Port");
  EXPECT_EQ(host.ExitCodes(), std::vector<int>{kExitLoadNotStarted});
}

// With no next choice set in the host, OnSelectFile behaves as a cancel: the file box and the
// saved setting are emptied.
TEST_F(Dialog, FileChoiceAndDrop) {
  Make(NtPorts());
  // A cancelled choice before any file: the file box and the saved setting become empty.
  settings.file_ = "old";
  settings.hasFile = true;
  dlg->OnSelectFile();
  EXPECT_EQ(host.Text(IDC_FILE_EDIT), "");
  EXPECT_EQ(settings.file_, "");

  std::string image = dir.Image("chosen.ird", 77);
  host.m_nextChoice = image;
  dlg->OnSelectFile();
  EXPECT_EQ(host.Text(IDC_FILE_EDIT), image);
  EXPECT_EQ(settings.file_, image);
  EXPECT_EQ(dlg->m_nFileSize, 77u);
  EXPECT_EQ(dlg->m_bFileReady, 1);

  // A drop takes the file but leaves the settings alone; one that cannot be opened says so.
  std::string dropped = dir.Image("dropped.ird", 9);
  dlg->OnDropFiles(dropped);
  EXPECT_EQ(host.Text(IDC_FILE_EDIT), dropped);
  EXPECT_EQ(settings.file_, image);
  EXPECT_TRUE(host.m_boxes.empty());
  // A directory cannot be opened as an image: one box "Error111" is shown, and the file chosen
  // before stays ready.
  dlg->OnDropFiles(dir.Path());
  ASSERT_EQ(host.m_boxes.size(), 1u);
  EXPECT_EQ(host.m_boxes[0].text, "Error111");
  EXPECT_EQ(dlg->m_bFileReady, 1);
}

TEST_F(Dialog, PortChoiceIsSaved) {
  Make(NtPorts());
  host.ComboSetCurSel(4);
  dlg->OnSelChangePort();
  EXPECT_EQ(settings.port_, "COM5");
  EXPECT_EQ(dlg->m_strPortName, "COM5");
}
