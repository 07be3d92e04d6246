#pragma once

#include <QRect>
#include <QWidget>
#include <initializer_list>
#include <utility>

// Puts a control on a form at its place, named as the code and the tests know it.
template <typename Control, typename... Args>
Control* placeControl(QWidget* form, const char* name, QRect geometry, Args&&... args)
{
    auto* control = new Control(std::forward<Args>(args)..., form);
    control->setObjectName(QLatin1String(name));
    control->setGeometry(geometry);
    return control;
}

// The order Tab walks through a form's controls, first to last.
inline void setTabChain(std::initializer_list<QWidget*> controls)
{
    QWidget* previous = nullptr;
    for (QWidget* control : controls) {
        if (previous)
            QWidget::setTabOrder(previous, control);
        previous = control;
    }
}
