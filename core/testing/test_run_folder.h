// A test process's logs, diagnostics and journal go to its own test-run
// folder in the temporary folder (AppPaths::testRunDirectory()); the test
// mains remove it at exit.
#pragma once

#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/diagnostics/diagnostic_log_store.h>
#include <rovuzo/core/diagnostics/logger.h>

#include <filesystem>
#include <system_error>

namespace rovuzo {

// Closes the process-wide log and diagnostic log, so that no late write of
// another thread makes the folder again, then removes it.
inline void removeTestRunFolder()
{
	const auto run = AppPaths::testRunDirectory();
	if (!run)
		return;
	Logger::shared().close();
	DiagnosticLogStore::shared().shutdown();
	std::error_code ec;
	std::filesystem::remove_all(*run, ec);
}

} // namespace rovuzo
