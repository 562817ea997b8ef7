// Symbol names used by the windows, mapped to icons of the Adwaita theme.
#pragma once

#include <QIcon>
#include <QString>

#include <string_view>
#include <utility>
#include <vector>

namespace rovuzo::ui {

// Every symbol name with the theme icon that stands for it.
const std::vector<std::pair<std::string_view, std::string_view>> &symbolTable();

// The theme icon for a symbol name; a null icon for a name not in the table.
QIcon symbolIcon(std::string_view symbol);

// Makes the Adwaita theme the icon theme (call once after the QApplication exists).
void installIconTheme();

} // namespace rovuzo::ui
