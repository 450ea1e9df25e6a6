#include "QN-LinuxUI/dlgmain_pages_standin.h"

bool WidgetSetting::m_Disable401 = false;

WidgetSetting::WidgetSetting(QWidget *parent) : QWidget(parent)
{
    setObjectName("WidgetSetting");
}

bool WidgetSetting::isDisable401()
{
    return m_Disable401;
}

void WidgetSetting::clearPassword() {}

void WidgetSetting::setChangePassVisible(bool) {}

void WidgetSetting::resetDiagnosis() {}

WidgeAbout::WidgeAbout(QWidget *parent) : QWidget(parent)
{
    setObjectName("WidgeAbout");
}

void WidgeAbout::startCheck() {}
