#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

// Answers modal boxes while a test's code sits in their exec(): it watches
// QApplication::activeModalWidget(), records the box's texts and answers it
// with the next queued answer (click a button named by its text or object
// name, or send Escape). A box with no answer queued is sent Escape after a
// grace time and counted as unexpected, so a test fails instead of hanging.
class ModalAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString className;    // the modal widget's class, "DMessageBox"
        QString windowTitle;
        QStringList texts;    // every visible label's text, in widget order
        QStringList buttons;  // every visible button's text, mnemonics removed
        QString answer;       // what was done: the button, or "Escape"
    };

    explicit ModalAnswerer(QObject* parent = nullptr);
    ~ModalAnswerer() override;

    // Queue answers; each answers one modal box, in order.
    void Click(const QString& buttonTextOrObjectName);
    void Escape();

    // Runs the event loop until `count` boxes in all were answered or the
    // time ran out; true when they were. The bound is for a box that never
    // comes: a loaded machine under the sanitizers takes many seconds for
    // what an idle one shows at once.
    bool WaitAnswered(int count, int timeoutMs = 60000);

    const QList<Box>& Boxes() const { return boxes; }
    int Unexpected() const { return unexpected; }
    // Texts of all boxes seen, joined, for a quick "contains" check.
    QString AllTexts() const;

    // Grace time before an unqueued box gets Escape (milliseconds).
    void SetGraceMs(int ms) { graceMs = ms; }

private:
    void Poll();
    void Answer(QWidget* modal, const QString& answer);

    QTimer timer;
    QStringList answers;  // "" stands for Escape
    QList<Box> boxes;
    QPointer<QWidget> current;
    qint64 seenSince = 0;
    int unexpected = 0;
    int graceMs = 5000;
};
