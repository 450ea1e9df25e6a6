// The least main window until the real one lands: an empty window titled "VT-Anchor".
#ifndef AEROSPAN_DLGMAIN_STANDIN_H
#define AEROSPAN_DLGMAIN_STANDIN_H

#include <QDialog>

class DlgMain : public QDialog {
    Q_OBJECT
public:
    explicit DlgMain(QWidget *parent = nullptr);
};

#endif
