/*
 * Finds URL scheme handlers by reading desktop entries straight from the XDG data folders, and
 * leaves the defaults to the xdg-mime program. One folder scan yields ids in order of precedence,
 * and the lookups parse the files it found. Nothing is cached, so each lookup scans the disk again
 * and sees entries that were just written. Whether the program counts as installed is settled once
 * in the constructor, and that decides if the own entry may be written.
 */
#include <rovuzo/platform/xdg_scheme_handlers.h>

#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/config/program_layout.h>

#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace rovuzo::platform {

namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one look the same to callers.
std::string env(const char *name)
{
	const char *v = std::getenv(name);
	return v ? std::string(v) : std::string();
}

struct ProcessResult {
	// The exit code when 0 or more, -1 when the program did not start or crashed, -2 when it ran
	// out of time. Output is kept only after a normal exit.
	int status = -1;
	std::string out;
};

// The time-out applies to starting and to finishing separately, so a call can block for about
// twice that long, plus a second after a kill. The arguments go to the program as a list without a
// shell, so they need no quoting.
ProcessResult run(const QStringList &arguments, std::chrono::milliseconds timeout)
{
	QProcess p;
	p.setProgram(QStringLiteral("xdg-mime"));
	p.setArguments(arguments);
	// Keeps messages on standard error out of the text that is parsed as an answer.
	p.setProcessChannelMode(QProcess::SeparateChannels);
	p.start();
	if (!p.waitForStarted(static_cast<int>(timeout.count())))
		return {-1, {}};
	if (!p.waitForFinished(static_cast<int>(timeout.count()))) {
		p.kill();
		// Gives the killed process a moment to be reaped before the QProcess is destroyed.
		p.waitForFinished(1000);
		return {-2, {}};
	}
	if (p.exitStatus() != QProcess::NormalExit)
		return {-1, {}};
	return {p.exitCode(), p.readAllStandardOutput().toStdString()};
}

std::string trimmed(std::string s)
{
	// Takes an unsigned char because isspace is undefined for negative values, which bytes of
	// UTF-8 text can be.
	const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
	s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
	s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
	return s;
}

// The keys of the [Desktop Entry] group that matter here.
struct DesktopEntry {
	std::string name;
	std::vector<std::string> mimeTypes;
	bool hidden = false;
};

// Entries are outside input: a file larger than this is not read.
constexpr std::uintmax_t maxEntryBytes = 256 * 1024;

std::optional<DesktopEntry> readEntry(const fs::path &file)
{
	std::error_code ec;
	// Both calls report through ec instead of throwing. When the size cannot be read, file_size
	// returns the largest value, so the file is turned away as well.
	if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > maxEntryBytes || ec)
		return std::nullopt;
	std::ifstream in(file);
	if (!in)
		return std::nullopt;
	DesktopEntry entry;
	bool inGroup = false;
	std::string line;
	while (std::getline(in, line)) {
		line = trimmed(line);
		if (line.empty() || line.front() == '#')
			continue;
		if (line.front() == '[') {
			// Only the main group counts: an action group further down has a Name of its own,
			// which would otherwise replace the entry's.
			inGroup = line == "[Desktop Entry]";
			continue;
		}
		if (!inGroup)
			continue;
		// Splits at the first "=", so a value may contain more of them. Keys are compared exactly,
		// which leaves out translated ones such as Name[de].
		const auto eq = line.find('=');
		if (eq == std::string::npos)
			continue;
		const std::string key = trimmed(line.substr(0, eq));
		const std::string value = trimmed(line.substr(eq + 1));
		if (key == "Name")
			entry.name = value;
		else if (key == "Hidden")
			entry.hidden = value == "true";
		else if (key == "MimeType") {
			// The list usually ends with ";", and empty pieces are skipped: "a;;b;" gives a and b.
			std::stringstream parts(value);
			std::string type;
			while (std::getline(parts, type, ';'))
				if (!type.empty())
					entry.mimeTypes.push_back(trimmed(type));
		}
	}
	return entry;
}

// Each desktop id with its file, the user's folder first; a sub-folder's
// entries get ids joined with "-".
std::vector<std::pair<std::string, fs::path>> allEntries()
{
	std::vector<std::pair<std::string, fs::path>> out;
	std::vector<std::string> folders{XdgSchemeHandlers::dataHome()};
	for (auto &d : XdgSchemeHandlers::dataDirs())
		folders.push_back(d);
	// The order of folders is the precedence, because the first file found for an id wins and
	// later ones are dropped.
	for (const auto &folder : folders) {
		const fs::path apps = fs::path(folder) / "applications";
		std::error_code ec;
		// A missing applications folder only sets ec, which skips the loop and moves on to the
		// next folder.
		fs::recursive_directory_iterator it(apps, fs::directory_options::skip_permission_denied, ec), end;
		for (; !ec && it != end; it.increment(ec)) {
			// Depth 0 is the applications folder itself, so files up to three sub-folders down are
			// listed. This bounds the scan of deep trees.
			if (it.depth() > 3) {
				it.disable_recursion_pending();
				continue;
			}
			const fs::path &p = it->path();
			if (p.extension() != ".desktop")
				continue;
			// A file at applications/kde/foo.desktop gets the id "kde-foo.desktop".
			std::string id = fs::relative(p, apps, ec).generic_string();
			if (ec)
				continue;
			std::replace(id.begin(), id.end(), '/', '-');
			if (std::none_of(out.begin(), out.end(), [&](const auto &e) { return e.first == id; }))
				out.emplace_back(id, p);
		}
	}
	return out;
}

// One Exec argument: plain when it holds only safe characters, else quoted
// with the reserved characters escaped.
std::string execArgument(const std::string &path)
{
	const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
		return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
	});
	if (plain)
		return path;
	// The first of two layers of escaping, for the Exec quoting rules. A "%" is doubled because a
	// single one starts a field code such as %u.
	std::string quoted = "\"";
	for (char c : path) {
		if (c == '"' || c == '`' || c == '$' || c == '\\')
			quoted += '\\';
		if (c == '%')
			quoted += '%';
		quoted += c;
	}
	quoted += '"';
	// The desktop file's own string escaping doubles every backslash.
	std::string out;
	// A "$" in the path became a backslash and "$" above and ends up with two backslashes in
	// front; a backslash in the path ends up as four.
	for (char c : quoted) {
		if (c == '\\')
			out += '\\';
		out += c;
	}
	return out;
}

} // namespace

// options_ is declared before installed_ and so is initialised first; the layout is looked up from
// the member, as the parameter has been moved from by then.
XdgSchemeHandlers::XdgSchemeHandlers(Options options)
    : options_(std::move(options)), installed_(ProgramLayout::of(options_.programPath).installed)
{
}

std::string XdgSchemeHandlers::dataHome()
{
	const std::string home = env("XDG_DATA_HOME");
	// A relative path is ignored, as the XDG base directory rules ask.
	if (!home.empty() && home.front() == '/')
		return home;
	return env("HOME") + "/.local/share";
}

std::vector<std::string> XdgSchemeHandlers::dataDirs()
{
	std::vector<std::string> out;
	std::stringstream dirs(env("XDG_DATA_DIRS"));
	std::string d;
	while (std::getline(dirs, d, ':'))
		if (!d.empty() && d.front() == '/')
			out.push_back(d);
	// The defaults also apply when the variable held only empty or relative paths, not just when
	// it is unset.
	if (out.empty())
		out = {"/usr/local/share", "/usr/share"};
	return out;
}

std::optional<std::string> XdgSchemeHandlers::defaultHandler(const std::string &scheme) const
{
	const ProcessResult r = run({QStringLiteral("query"), QStringLiteral("default"),
					    QString::fromStdString("x-scheme-handler/" + scheme)},
		options_.timeout);
	if (r.status != 0)
		return std::nullopt;
	// Only the first line counts. xdg-mime can succeed and print nothing when no default is set,
	// hence the check for an empty id.
	const std::string id = trimmed(r.out.substr(0, r.out.find('\n')));
	if (id.empty())
		return std::nullopt;
	return id;
}

std::vector<std::string> XdgSchemeHandlers::handlers(const std::string &scheme) const
{
	const std::string type = "x-scheme-handler/" + scheme;
	std::vector<std::string> out;
	// Since each id appears once, a hidden entry in the user's folder also hides the system's
	// entry with the same id.
	for (const auto &[id, path] : allEntries()) {
		const auto e = readEntry(path);
		if (e && !e->hidden && std::find(e->mimeTypes.begin(), e->mimeTypes.end(), type) != e->mimeTypes.end())
			out.push_back(id);
	}
	return out;
}

std::optional<XdgSchemeHandlers::Entry> XdgSchemeHandlers::entry(const std::string &id) const
{
	for (const auto &[entryId, path] : allEntries()) {
		// Unlike handlers, this finds hidden entries too. The first match settles it: if that file
		// cannot be read, the answer is none.
		if (entryId != id)
			continue;
		const auto e = readEntry(path);
		if (!e)
			return std::nullopt;
		return Entry{e->name, path.string()};
	}
	return std::nullopt;
}

std::string XdgSchemeHandlers::ownEntryText() const
{
	// Each type ends with ";", so tel and sip give "x-scheme-handler/tel;x-scheme-handler/sip;".
	// In the text below, %u stands outside the escaped path so that it remains a field code, and
	// the Icon name has to match the file that installOwnEntry writes.
	std::string mime;
	for (const auto &s : options_.schemes)
		mime += "x-scheme-handler/" + s + ";";
	return "[Desktop Entry]\n"
	       "Type=Application\n"
	       "Name=Rovuzo\n"
	       "GenericName=SIP Softphone\n"
	       "Comment=Place and take SIP calls\n"
	       "Exec=" +
	       execArgument(options_.programPath) +
	       " %u\n"
	       "Icon=rovuzo\n"
	       "Terminal=false\n"
	       "Categories=Network;Telephony;\n"
	       "MimeType=" +
	       mime + "\n";
}

int XdgSchemeHandlers::installOwnEntry() const
{
	namespace pf = private_files;
	// The entry is started from any working folder, so only an absolute path will do. This is
	// tested before the installed state, so a relative path gives EINVAL in either case.
	if (options_.programPath.empty() || options_.programPath.front() != '/')
		return EINVAL;
	if (!installed_)
		return EPERM;
	// Turns exceptions into a status. The entry is written before the icon, so an error from the
	// icon step leaves the entry in place.
	try {
		const fs::path home = dataHome();
		const fs::path apps = home / "applications";
		pf::prepareDirectory(apps);
		pf::writePrivately(ownEntryText(), apps / options_.ownId, true);
		if (!options_.iconPng.empty()) {
			// Icon themes sort by size, so an edge of 128 goes to icons/hicolor/128x128/apps.
			const fs::path icons =
				home / "icons" / "hicolor" /
				(std::to_string(options_.iconSize) + "x" + std::to_string(options_.iconSize)) / "apps";
			pf::prepareDirectory(icons);
			pf::writePrivately(options_.iconPng, icons / "rovuzo.png", true);
		}
	} catch (const std::system_error &e) {
		// An error code of 0 would read as success, so it becomes EIO.
		return e.code().value() ? e.code().value() : EIO;
	} catch (const std::exception &) {
		return EIO;
	}
	return 0;
}

int XdgSchemeHandlers::setDefault(const std::string &scheme, const std::string &id) const
{
	// The id is passed on as it is, without checking that such an entry exists; the outcome is
	// whatever xdg-mime reports.
	return run({QStringLiteral("default"), QString::fromStdString(id),
			   QString::fromStdString("x-scheme-handler/" + scheme)},
		options_.timeout)
		.status;
}

} // namespace rovuzo::platform
