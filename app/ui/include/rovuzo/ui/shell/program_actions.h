// What the menus' program-wide items and the Updates pane act through: set
// by the running program (tests set their own). Main thread only.
#pragma once

#include <rovuzo/app/links/update_control.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace rovuzo {
class AppState;
class SipEngine;
} // namespace rovuzo

namespace rovuzo::ui {

struct ProgramActions {
	// The update entries; none: those of updateControlFor's fallback.
	std::shared_ptr<UpdateControl> updates{};
	// "Import Configuration…" asks this for the file; none: the desktop's
	// file chooser.
	std::function<std::optional<std::filesystem::path>()> chooseConfigurationFile{};
	// The shared text log.
	std::function<void(std::string_view)> log{};
	// The engine an import sets up again; none: the import only loads.
	std::shared_ptr<SipEngine> engine{};
};
ProgramActions &programActions();

// The update entries for `app`: the program's when they act on `app`, else
// entries without a checker that log to programActions().log.
std::shared_ptr<UpdateControl> updateControlFor(const std::shared_ptr<AppState> &app);

} // namespace rovuzo::ui
