/*
 * Draws one contact per row, from paint through Dispatch to paintCustomItem, which narrows the row
 * and has paintTransferMainField lay out the online mark, picture and name. The highlight comes
 * last, over the content.
 */
#include "useritemdelegate.h"

#include <QPainter>

#include "itemdelegatekit.h"
#include "usercontact.h"

using namespace ItemDelegateKit;

// The two pixmaps are loaded once here and reused for every row painted.
UserItemDelegate::UserItemDelegate(QObject* parent)
    : RowDelegate(parent, 42)
    , defaultUserPixmap(":/Common/DefaultUser")
    , onlinePixmap(":/Main/UserOnline")
{
}

UserItemDelegate::~UserItemDelegate() = default;

void UserItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    Dispatch<UserContact>(this, painter, option, index);
}

void UserItemDelegate::paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option,
                                       const QModelIndex& index, UserContact* contact) const
{
    QRect row = option.rect;
    // Only the content is cut at ReservedRight; the highlight below still gets the unchanged
    // option.
    row.setRight(ReservedRight(option, option.rect));
    painter->save();
    painter->setFont(option.font);
    paintTransferMainField(painter, option, index, contact, row);
    painter->restore();
    // The selected row is the drop target of a drag: shown like a hovered one.
    if (option.state & (QStyle::State_MouseOver | QStyle::State_Selected))
        DrawStyledItemBackground(painter, option);
}

void UserItemDelegate::paintCustomItemField(QPainter*, const QStyleOptionViewItem&, const QModelIndex&,
                                            UserContact*) const
{
}

// Takes space from both ends of the text rectangle, and the name gets what is left. For a field
// from x 0 to 199 the content spans 14 to 193. A 10 pixel wide online mark starts at 183 and the
// text ends there; the picture box spans 14 to 46, and the name runs from 54 to 183, or to 193
// when offline.
void UserItemDelegate::paintTransferMainField(QPainter* painter, const QStyleOptionViewItem& option,
                                              const QModelIndex&, UserContact* contact, const QRect& field) const
{
    const QRect content(QPoint(field.left() + 14, field.top() + 4), QPoint(field.right() - 6, field.bottom() - 4));
    QRect text = content;
    if (contact->Online) {
        const QRect mark = QRect(QPoint(field.right() - 6 - onlinePixmap.width(), field.top() + 4),
                                 QPoint(field.right() - 6, field.bottom() - 4))
                               .intersected(content);
        text.setRight(mark.left());
        DrawCenteredPixmap(painter, option, mark, onlinePixmap);
    }
    // Intersecting with the content keeps the box inside a row too narrow for it.
    const QRect box =
        QRect(QPoint(text.left(), text.top()), QPoint(text.left() + 32, text.bottom())).intersected(content);
    text.setLeft(box.right());
    const QPixmap picture = contact->UserPixmap();
    DrawCenteredPixmap(painter, option, box, picture.isNull() ? defaultUserPixmap : picture);
    text.setLeft(text.left() + 8);
    DrawElidedText(painter, option, text, Qt::AlignLeft | Qt::AlignVCenter, contact->UserName);
}

#include "moc_useritemdelegate.cpp"
