#include "net/uv_description.h"

#include <uv.h>

QString describeUvError(int code)
{
    if (code == UV_EAI_NONAME || code == UV_EAI_NODATA)
        return QStringLiteral("Host not found");
    QString text = QString::fromUtf8(uv_strerror(code));
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}
