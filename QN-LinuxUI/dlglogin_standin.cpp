/*
 * Lays out a single centred label in a 400 by 300 dialog; no control here calls accept, so signing
 * in cannot succeed through it.
 */
#include "QN-LinuxUI/dlglogin_standin.h"

#include <QLabel>
#include <QVBoxLayout>

#include "QN-LinuxUI/log.h"

DlgLogin::DlgLogin(QWidget *parent) : QDialog(parent)
{
    Log::clearLog();
    setWindowTitle("VT-Anchor");
    setObjectName("DlgLogin");
    resize(400, 300);
    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel("AeroSpan", this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}
