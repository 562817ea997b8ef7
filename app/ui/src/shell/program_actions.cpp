/*
 * Keeps one program-wide set of actions and gives an app state its update control: the program's
 * own if it belongs to that state, else a new one without an update manager.
 */
#include <rovuzo/ui/shell/program_actions.h>

namespace rovuzo::ui {

ProgramActions &programActions()
{
	static ProgramActions actions;
	return actions;
}

std::shared_ptr<UpdateControl> updateControlFor(const std::shared_ptr<AppState> &app)
{
	const ProgramActions &p = programActions();
	if (p.updates && p.updates->app() == app)
		return p.updates;
	return std::make_shared<UpdateControl>(
		app, std::shared_ptr<UpdateManager>(), [log = p.log](std::string_view line) {
			if (log)
				log(line);
		});
}

} // namespace rovuzo::ui
