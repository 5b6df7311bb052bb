#pragma once

#include <QModelIndex>
#include <QTreeWidget>
#include <QUuid>

class QMimeData;

// The tree of every list: knows the row under the pointer (the hover item),
// tells its owner when that changes, floats the owner's actions widget over
// the right end of the hovered row, asks the owner for a row's tool tip just
// before it shows, and marks the time a drag that started here is running.
class CTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    // Roles under which a row names its object for drags: a kind ("share",
    // "inbox", ...) and the object's id. Drags carry these, never addresses.
    static constexpr int DragKindRole = Qt::UserRole + 1;
    static constexpr int DragIdRole = Qt::UserRole + 2;
    // The private format of rows dragged out of the application's lists.
    static const char* const RowsMimeType;

    struct DraggedRow
    {
        QString kind;
        QUuid id;
    };

    explicit CTreeWidget(QWidget* parent = nullptr);
    ~CTreeWidget() override;

    void SetHoverItemWidget(QWidget* widget);
    QWidget* HoverItemWidget() const { return hoverItemWidget; }
    QTreeWidgetItem* GetHoverItem() const { return hoverItem; }
    QModelIndex GetHoverIndex() const { return hoverIndex; }
    bool IsDragStarted() const { return dragStarted; }
    void SetHoverIndex(const QModelIndex& index);
    void PlaceHoverItemWidget();

    // The rows of drag data made by a list of this process; empty for data of
    // any other origin (another process or program, or a forged token).
    static QList<DraggedRow> DraggedRows(const QMimeData* data);

    virtual void OnHoverItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    virtual void OnHoverIndexChanged(const QModelIndex& current, const QModelIndex& previous);

    void reset() override;

signals:
    void HoverIndexChanged(QModelIndex current, QModelIndex previous);
    void HoverItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void PrepareToolTip(QTreeWidgetItem* item, int column);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void startDrag(Qt::DropActions supportedActions) override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override;

private:
    static QByteArray DragToken();

    QWidget* hoverItemWidget = nullptr;
    QTreeWidgetItem* hoverItem = nullptr;
    QModelIndex hoverIndex;
    bool dragStarted = false;
};
