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

WidgeAbout::WidgeAbout(QWidget *parent) : QWidget(parent)
{
    setObjectName("WidgeAbout");
}

void WidgeAbout::startCheck() {}

WidgeDiagnoseResult::WidgeDiagnoseResult(QWidget *parent) : QWidget(parent)
{
    setObjectName("WidgeDiagnoseResult");
}

void startDiagnosisStandin(int triggerType, bool connected)
{
    qInfo("Diagnosis requested (trigger type %d, %s); collection is not available in this build", triggerType,
          connected ? "connected" : "not connected");
}
