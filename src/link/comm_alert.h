// What a connection's watcher had to say: its thread could not start, or received bytes found no
// room (the reader stopped taking them). Its message box carries the texts the program has always
// shown; a front end chooses its own words by the kind.
#pragma once

enum class CommAlert { WatchNotStarted, ReceiveQueueFull };
