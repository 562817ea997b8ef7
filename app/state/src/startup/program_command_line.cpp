/*
 * Sorts a command line into an action, a debug flag and an optional call link, and builds the
 * usage and version texts. The values of --call and --duration are only stepped over here, not
 * returned. Reading goes on after an error, so a later --help or --version still takes precedence
 * over it.
 */
#include <rovuzo/app/startup/program_command_line.h>

#include <rovuzo/app/links/call_links.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace rovuzo {

namespace {

// Qt's own options that take a value, and those that do not.
constexpr std::array<std::string_view, 11> qtOptionsWithValue{"-platform", "-display", "-style", "-stylesheet",
	"-qwindowgeometry", "-qwindowtitle", "-qwindowicon", "-platformpluginpath", "-platformtheme", "-plugin",
	"-session"};
constexpr std::array<std::string_view, 5> qtFlags{"-reverse", "-nograb", "-dograb", "-sync", "-widgetcount"};

// Compares whole strings, so "-style=x" does not match "-style" and ends up as an unknown option.
template <std::size_t N>
bool contains(const std::array<std::string_view, N> &list, std::string_view s)
{
	return std::find(list.begin(), list.end(), s) != list.end();
}

} // namespace

ProgramCommandLine readProgramCommandLine(const std::vector<std::string> &arguments)
{
	ProgramCommandLine out;
	auto fail = [&out](std::string error) {
		// Only the first failure is kept; later ones leave its message in place.
		if (out.action == ProgramCommandLine::Action::run) {
			out.action = ProgramCommandLine::Action::usageError;
			out.error = std::move(error);
		}
	};
	// Starts at 1, as the first entry is the program's own name.
	for (std::size_t i = 1; i < arguments.size(); ++i) {
		const std::string &a = arguments[i];
		if (a == "-h" || a == "--help")
			return {ProgramCommandLine::Action::help, {}, {}};
		if (a == "--version")
			return {ProgramCommandLine::Action::version, {}, {}};
		if (a == "--call" || a == "--duration" || contains(qtOptionsWithValue, a)) {
			if (i + 1 >= arguments.size())
				fail("option " + a + " needs a value");
			// The next argument is taken as the value whatever it looks like: in "--call --help"
			// the second word is a target, not a request for help. With no value left, this step
			// simply ends the loop.
			++i;
			continue;
		}
		if (a == "--debug") {
			out.debug = true;
			continue;
		}
		if (contains(qtFlags, a))
			continue;
		if (a.starts_with('-')) {
			fail("unknown option " + a);
			continue;
		}
		// A bare number such as 555 is not accepted as a link; it has to follow --call.
		const auto scheme = linkScheme(a);
		if (!scheme || !isCallLinkScheme(*scheme)) {
			fail("unexpected argument (not a tel:, sip:, sips: or callto: link)");
			continue;
		}
		if (out.callLink)
			fail("only one link can be given");
		else
			out.callLink = a;
	}
	// A failed command line hands over no link. With two links the first is stored, the second
	// fails, and the stored one is dropped here.
	if (out.action != ProgramCommandLine::Action::run)
		out.callLink.reset();
	return out;
}

std::string programUsage()
{
	return "Usage: rovuzo [options] [link]\n"
	       "\n"
	       "Rovuzo, a SIP softphone. Started again while it runs, it hands its\n"
	       "request to the running copy and ends.\n"
	       "\n"
	       "  link                a tel:, sip:, sips: or callto: link; its target goes\n"
	       "                      into the dial field (press Call to place it)\n"
	       "  --call TARGET       call TARGET (a number or sip: address); while Rovuzo\n"
	       "                      runs, TARGET goes into its dial field instead\n"
	       "  --duration SECONDS  hang that call up after SECONDS\n"
	       "  --debug             print the log on standard error too, with the\n"
	       "                      engine's and Qt's messages\n"
	       "  -h, --help          print this help and exit\n"
	       "  --version           print the version and exit\n";
}

std::string buildCommitSuffix(const std::string &commit, const std::string &dirty)
{
	if (commit.empty())
		return {};
	// Commit abc123 with dirty "1" gives " (abc123) dirty=1", otherwise " (abc123)". The leading
	// space lets versionLine append it directly.
	return " (" + commit + (dirty == "1" ? ") dirty=1" : ")");
}

std::string versionLine(const std::optional<std::string> &version, const std::string &commit, const std::string &dirty)
{
	// A missing and an empty version both read "unknown".
	const std::string v = version && !version->empty() ? *version : std::string("unknown");
	return "Rovuzo " + v + buildCommitSuffix(commit, dirty);
}

} // namespace rovuzo
