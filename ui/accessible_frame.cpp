#include "ui/accessible_frame.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QWidget>

namespace {
// Qt reads a plain top-level QWidget as a client area; AT-SPI calls that a filler.
QAccessibleInterface* frameFactory(const QString& className, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (className != QLatin1String("QWidget") || !widget || !widget->isWindow())
        return nullptr;
    return new QAccessibleWidget(widget, QAccessible::Window);
}

// Qt changes the title bar but tells no reader.
class CaptionWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WindowTitleChange) {
            QAccessibleEvent nameChanged(watched, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&nameChanged);
        }
        return QObject::eventFilter(watched, event);
    }
};
} // namespace

void AccessibleFrame::Present(QWidget* window)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(frameFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    window->installEventFilter(new CaptionWatcher(window));
}
