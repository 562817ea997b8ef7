// A combo box over the values of an enum, each item carrying its value.
#pragma once

#include <QComboBox>
#include <QSignalBlocker>
#include <QString>
#include <QVariant>

#include <utility>
#include <vector>

namespace rovuzo::ui {

template <typename Enum>
QComboBox *enumPicker(const QString &objectName, const std::vector<std::pair<Enum, QString>> &entries)
{
	auto *box = new QComboBox;
	box->setObjectName(objectName);
	for (const auto &[value, text] : entries)
		box->addItem(text, QVariant::fromValue(static_cast<int>(value)));
	return box;
}

// Shows `value` without emitting a change.
template <typename Enum>
void selectEntry(QComboBox *box, Enum value)
{
	const QSignalBlocker block(box);
	box->setCurrentIndex(box->findData(QVariant::fromValue(static_cast<int>(value))));
}

template <typename Enum>
Enum entryAt(QComboBox *box, int index)
{
	return static_cast<Enum>(box->itemData(index).toInt());
}

} // namespace rovuzo::ui
