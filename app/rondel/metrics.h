// The daemon's readings and counters for Prometheus: a file in the text
// exposition format, for node_exporter's textfile collector, replaced whole
// after every reading. A file that cannot be written costs one warning on
// standard error, never the daemon's work.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <varo/lib.h>

#include "interface_counters.h"
#include "watch.h"

/// The file's text while the daemon runs: the watch's last reading, its
/// counters, the data interface's (left out when it is absent) and the signal
/// figures a card server gave (each left out when it has none).
std::string metrics_text(const LockWatch &watch, const std::optional<rondel::state::InterfaceCounters> &interface,
                         const std::optional<SIGNAL_FIGURES> &figures = std::nullopt);
/// The file's text once the daemon has ended: rondel_up 0, rondel_stopped
/// (1 when a signal asked for the end, 0 when a failure forced it, so that
/// alerts tell a stop from a crash) and the counters, nothing that claims a lock.
std::string ended_metrics_text(const LockWatch &watch, bool stopped);

/// The metrics file the daemon keeps; a path of "" keeps none.
class MetricsFile {
  public:
    explicit MetricsFile(std::string path) : path_(std::move(path)) {}
    /// Writes the running text for watch.
    void update(const LockWatch &watch);
    /// Writes the ended text with watch's counters: every end of the daemon
    /// calls it; stopped when a signal asked for the end.
    void end(const LockWatch &watch, bool stopped);

  private:
    void write(const std::string &text);
    /// The signal figures, asked for until the card refuses them as unknown.
    std::optional<SIGNAL_FIGURES> read_figures();

    std::string path_;
    bool warned_ = false;          ///< one warning for a file that cannot be written
    bool figures_refused_ = false; ///< the card has no figures: never asked again
};
