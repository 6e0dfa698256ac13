// The dialog's words: the status line's texts, chosen here from the transfer's typed ends. Only
// the dialog shows them; the command line has words of its own.
#pragma once
#include "download/transfer_core.h"

constexpr char kWaitingText[] = "Waiting For Request. Reset SetTop Box.";
constexpr char kProcessingText[] = "Downloading Processing..";
constexpr char kCompletedText[] = "Completely Transfered!";
constexpr char kExternalErrorText[] = "External Error Occurred!";
constexpr char kInitFailedText[] = "Initializing Failed!";
constexpr char kSelectFileText[] = "Please Select File !";
constexpr char kFileOpenErrorText[] = "Error : File open error.";
constexpr char kSizeOverText[] = "Error : File size is over.";
constexpr char kReadFailText[] = "Error : Reading is fail.";

// The status that an end shows; nullptr for the ends that show the pending text instead
// (completion, the watchdog's silence, a stop).
inline const char* ErrorTextFor(const TransferResult& result) {
  switch (result.end) {
    case TransferEnd::ImageUnreadable: return kFileOpenErrorText;
    // A range whose 32-bit end wraps passed the dialog's range check and failed at the seek:
    // the window has always called that a failed read.
    case TransferEnd::PastEnd: return result.rangeWraps ? kReadFailText : kSizeOverText;
    case TransferEnd::ReadFailed: return kReadFailText;
    // A vanished port ends the transfer as the watchdog would have.
    case TransferEnd::PortGone: return kExternalErrorText;
    default: return nullptr;
  }
}
