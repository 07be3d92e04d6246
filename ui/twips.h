#pragma once

#include <QRect>
#include <QSize>

// Layouts are drawn in twips (15 to a pixel at 96 dpi). Both edges are converted and the size
// taken as their difference, so controls that touch in twips still touch in pixels.
namespace Twips {
constexpr int toPixels(int twips)
{
    return (twips + 7) / 15;
}

constexpr QRect rect(int left, int top, int width, int height)
{
    const int x = toPixels(left);
    const int y = toPixels(top);
    return QRect(x, y, toPixels(left + width) - x, toPixels(top + height) - y);
}

constexpr QSize size(int width, int height)
{
    return QSize(toPixels(width), toPixels(height));
}
} // namespace Twips
