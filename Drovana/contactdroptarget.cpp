/*
 * Gives a contacts list its behaviour as a drop target. Enter turns row selection on for a drag it
 * can use, Move keeps the row under the pointer selected, and Leave or End clears it and turns
 * selection off. The selection is thus the only record of the drop's target, so a drop handler
 * must read it before calling End. The remaining functions read links and URLs from the dropped
 * data and show the tip.
 */
#include "contactdroptarget.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QTreeWidget>

#include "commandintake.h"
#include "ctreewidget.h"
#include "guidetip.h"
#include "mainwindow.h"
#include "settingsmanager.h"
#include "sv.h"

namespace ContactDropTarget
{
const char* const UrlWFormat = "UniformResourceLocatorW";
const char* const UrlFormat = "UniformResourceLocator";

namespace
{
bool IsAcceptable(const QMimeData* data)
{
    return data->hasFormat(CTreeWidget::RowsMimeType) || data->hasFormat(UrlWFormat) || data->hasFormat(UrlFormat) ||
           data->hasUrls();
}
}  // namespace

void End(QTreeWidget* tree)
{
    tree->clearSelection();
    tree->setSelectionMode(QAbstractItemView::NoSelection);
}

void Enter(QTreeWidget* tree, QDragEnterEvent* event, const char* name)
{
    qDebug().nospace() << name << "::dragEnterEvent";
    // The event's position and the tree's geometry are compared directly, so the event must come
    // from the tree's parent widget.
    if (!tree->geometry().contains(event->position().toPoint()))
        return;
    SV::DisplayMimeData(const_cast<QMimeData*>(event->mimeData()));
    if (!IsAcceptable(event->mimeData()))
        return;
    event->setDropAction(Qt::LinkAction);
    event->acceptProposedAction();
    // Selection is off outside a drag; single mode lets Move mark one row as the target.
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
}

void Move(QWidget* form, QTreeWidget* tree, QDragMoveEvent* event, const char* name)
{
    qDebug().nospace() << name << "::dragMoveEvent";
    const QPoint pos = event->position().toPoint();
    if (!tree->geometry().contains(pos) || !IsAcceptable(event->mimeData()))
        return;
    event->setDropAction(Qt::LinkAction);
    // The old target goes first, so that over the empty part of the list no row stays selected.
    tree->clearSelection();
    // itemAt expects viewport coordinates, which differ from the form's by the tree's place, frame
    // and header.
    const QPoint inViewport = tree->viewport()->mapFrom(form, pos);
    if (QTreeWidgetItem* item = tree->itemAt(inViewport)) {
        item->setSelected(true);
        event->acceptProposedAction();
        qDebug() << "ITEM FOUND";
    }
}

void Leave(QTreeWidget* tree, const char* name)
{
    qDebug().nospace() << name << "::dragLeaveEvent";
    End(tree);
}

QString LinkText(const QMimeData* data, const QString& format, bool utf16)
{
    if (!data->hasFormat(format))
        return QString();
    qDebug() << "hasFormat" << format;
    const QByteArray bytes = data->data(format);
    // The length is passed because the data need not end in a zero. It counts 16-bit units, so 7
    // bytes give 3 units and the odd byte is left out.
    QString text = utf16 ? QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2)
                         : QString::fromUtf8(bytes);
    // A source may pad the text after its terminator: "abc", a zero and more characters become
    // "abc".
    const int zero = text.indexOf(QChar(0));
    if (zero >= 0)
        text.truncate(zero);
    if (!text.isEmpty())
        qDebug() << "\"" + text + "\"";
    return text;
}

bool SplitUrls(const QMimeData* data, QStringList* links, QStringList* paths)
{
    if (!data->hasUrls())
        return false;
    qDebug() << "hasUrls";
    const QList<QUrl> urls = data->urls();
    for (const QUrl& url : urls)
        qDebug() << "\"" + url.toString() + "\"";
    // The window's own drops sort them by the same rule.
    CommandIntake::SortUrls(urls, links, paths);
    return true;
}

void ShowGotItTip(QTreeWidget* tree, QTreeWidgetItem* item, const char* context)
{
    // Without an item the tip goes to the drop's target, so this has to run before End clears the
    // selection.
    if (!item) {
        const QList<QTreeWidgetItem*> selected = tree->selectedItems();
        if (selected.isEmpty())
            return;
        item = selected.first();
    }
    MainWindow* main = SettingsManager::PropBag()->MainWnd;
    if (!main)
        return;
    const QRect rect = tree->visualItemRect(item);
    const QRect global(tree->viewport()->mapToGlobal(rect.topLeft()), tree->viewport()->mapToGlobal(rect.bottomRight()));
    main->GuideTipWidget()->ShowTip(QCoreApplication::translate(context, "Got it. Drovana is on it."), 0x121, global,
                                    0);
}
}  // namespace ContactDropTarget
