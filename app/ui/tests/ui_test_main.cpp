// Widgets need a QApplication; the tests draw off screen unless told otherwise.
#include <rovuzo/ui/design/design_kit.h>

#include <QApplication>

#include "test_run_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Each test process gets a home and data, settings and cache folders of its
// own, so that no test reads, migrates or writes the user's settings,
// contacts, sounds or captures; without a runtime folder it gets one too,
// where sound clients find no server. Removed at exit, with the folder a
// test process's logs go to.
class PrivateHome {
public:
	PrivateHome()
	{
		char tmpl[] = "/tmp/rovuzo-ui-home-XXXXXX";
		if (!mkdtemp(tmpl))
			return;
		dir_ = tmpl;
		set("HOME", "/home");
		set("XDG_DATA_HOME", "/data");
		set("XDG_CONFIG_HOME", "/config");
		set("XDG_CACHE_HOME", "/cache");
		if (!std::getenv("XDG_RUNTIME_DIR"))
			set("XDG_RUNTIME_DIR", "/run");
	}
	~PrivateHome()
	{
		std::error_code ec;
		if (!dir_.empty())
			std::filesystem::remove_all(dir_, ec);
		rovuzo::removeTestRunFolder();
	}
	PrivateHome(const PrivateHome &) = delete;
	PrivateHome &operator=(const PrivateHome &) = delete;

private:
	void set(const char *name, const char *sub)
	{
		const std::string path = dir_ + sub;
		mkdir(path.c_str(), 0700);
		setenv(name, path.c_str(), 1);
	}

	std::string dir_;
};

} // namespace

int main(int argc, char **argv)
{
	if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
		qputenv("QT_QPA_PLATFORM", "offscreen");
	const PrivateHome home;
	testing::InitGoogleTest(&argc, argv);
	int result = 0;
	{
		QApplication app(argc, argv);
		QApplication::setApplicationName(QStringLiteral("Rovuzo"));
		QApplication::setApplicationVersion(QStringLiteral(ROVUZO_VERSION));
		rovuzo::ui::applyAppearance();
		rovuzo::ui::installPlainTextGuard();
		rovuzo::ui::applyWindowIcon();
		result = RUN_ALL_TESTS();
	}
	return result;
}
