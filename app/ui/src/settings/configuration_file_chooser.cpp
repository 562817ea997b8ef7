/*
 * Makes a function that opens a modal chooser for .ini files and returns the picked path, or
 * nothing if the user cancels.
 */
#include <rovuzo/ui/settings/configuration_file_chooser.h>

#include <rovuzo/app/settings/config_import.h>

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>

namespace rovuzo::ui {

namespace {

QString qs(std::string_view s)
{
	return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

} // namespace

std::function<std::optional<std::filesystem::path>()> chooseConfigurationFile(QWidget *parent)
{
	// The returned function may outlive the owner; the pointer is then null and the dialog opens
	// without a parent.
	QPointer<QWidget> owner(parent);
	return [owner]() -> std::optional<std::filesystem::path> {
		QFileDialog dialog(
			owner, qs(importChooserTitle), QDir::homePath(), QStringLiteral("Configuration files (*.ini)"));
		dialog.setObjectName(QStringLiteral("importConfigurationChooser"));
		// Qt's own dialog, so the message can sit above the buttons.
		dialog.setOption(QFileDialog::DontUseNativeDialog);
		dialog.setOption(QFileDialog::ReadOnly);
		dialog.setFileMode(QFileDialog::ExistingFile);
		dialog.setAcceptMode(QFileDialog::AcceptOpen);
		dialog.setLabelText(QFileDialog::Accept, qs(importChooserButton));
		// Adds the message as a new last row across all columns. If the dialog's layout is not a
		// grid, the message is left out and choosing still works.
		if (auto *grid = qobject_cast<QGridLayout *>(dialog.layout())) {
			auto *message = new QLabel(qs(importChooserMessage));
			message->setWordWrap(true);
			grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
		}
		if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
			return std::nullopt;
		return std::filesystem::path(dialog.selectedFiles().constFirst().toStdString());
	};
}

} // namespace rovuzo::ui
