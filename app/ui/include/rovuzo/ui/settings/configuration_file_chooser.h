// The file chooser of "Import Configuration…".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace rovuzo::ui {

// A chooser for one existing .ini file, with the import's title, message and
// button, over `parent`; none when the user cancels.
std::function<std::optional<std::filesystem::path>()> chooseConfigurationFile(QWidget *parent);

} // namespace rovuzo::ui
