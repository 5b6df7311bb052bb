#include "modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

namespace
{
QString WithoutMnemonic(QString text)
{
    return text.remove('&');
}

// Whether the box offers the answer now: a button of that text or name
// that is shown and enabled (a box's busy stage shows its buttons disabled).
bool Offers(QWidget* modal, const QString& answer)
{
    if (answer.isEmpty())
        return true;
    for (QAbstractButton* button : modal->findChildren<QAbstractButton*>()) {
        if (button->isVisibleTo(modal) && button->isEnabled() &&
            (WithoutMnemonic(button->text()) == answer || button->objectName() == answer))
            return true;
    }
    return false;
}
}  // namespace

ModalAnswerer::ModalAnswerer(QObject* parent)
    : QObject(parent)
{
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, &ModalAnswerer::Poll);
    timer.start();
}

ModalAnswerer::~ModalAnswerer() = default;

void ModalAnswerer::Click(const QString& buttonTextOrObjectName)
{
    answers.append(buttonTextOrObjectName);  // empty: Escape
}

void ModalAnswerer::Escape()
{
    answers.append(QString());
}

bool ModalAnswerer::WaitAnswered(int count, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (boxes.size() < count && clock.elapsed() < timeoutMs)
        QTest::qWait(10);
    return boxes.size() >= count;
}

QString ModalAnswerer::AllTexts() const
{
    QStringList all;
    for (const Box& box : boxes)
        all << box.windowTitle << box.texts;
    return all.join('\n');
}

void ModalAnswerer::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) {
        current = nullptr;
        return;
    }
    if (modal != current) {
        current = modal;
        seenSince = QDateTime::currentMSecsSinceEpoch();
    }
    // Let the box finish showing (sizes, texts) before it is read.
    if (QDateTime::currentMSecsSinceEpoch() - seenSince < 40)
        return;
    const qint64 shown = QDateTime::currentMSecsSinceEpoch() - seenSince;
    if (!answers.isEmpty()) {
        // Not offered yet: waited for, and given as it is (closing the box)
        // only when the box has offered it for none of the grace.
        if (!Offers(modal, answers.first()) && shown < graceMs)
            return;
        Answer(modal, answers.takeFirst());
        return;
    }
    if (shown >= graceMs) {
        ++unexpected;
        Answer(modal, QString());
    }
}

void ModalAnswerer::Answer(QWidget* modal, const QString& answer)
{
    Box box;
    box.className = modal->metaObject()->className();
    box.windowTitle = modal->windowTitle();
    for (QLabel* label : modal->findChildren<QLabel*>()) {
        if (label->isVisibleTo(modal) && !label->text().isEmpty())
            box.texts << label->text();
    }
    QAbstractButton* target = nullptr;
    for (QAbstractButton* button : modal->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(modal))
            continue;
        const QString text = WithoutMnemonic(button->text());
        if (!text.isEmpty())
            box.buttons << text;
        if (!target && !answer.isEmpty() && (text == answer || button->objectName() == answer))
            target = button;
    }
    current = nullptr;
    if (answer.isEmpty() || !target) {
        // Escape, or a button the box does not have: the box is still closed.
        box.answer = answer.isEmpty() ? QStringLiteral("Escape") : QStringLiteral("missing:") + answer;
        if (!answer.isEmpty())
            ++unexpected;
        boxes.append(box);
        QTest::keyClick(modal, Qt::Key_Escape);
        return;
    }
    box.answer = answer;
    boxes.append(box);
    QTest::mouseClick(target, Qt::LeftButton);
}
