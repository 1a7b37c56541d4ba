; The Parlavo installer: installs the main program, its Ollama runtime and the
; model setup tool for the current user, then runs model_setup once to prepare
; the translation model.
;
;   makensis -DPAYLOAD_DIR=DIR [-DOUT_FILE=FILE] packaging/installer.nsi
;
; DIR holds Parlavo.exe (the main program), ollama.exe, model_setup.exe and
; product_config.json. The installer's exit status is the tool's: 0 the model
; is ready, 1 the user cancelled, 2 the preparation failed (also when the tool
; could not be started). In every case the main program stays installed.
;
; The tool runs as the user who will use Parlavo: it records the model root in
; that user's LOCALAPPDATA, and the main program looks for it there. So the
; installer asks for no elevation; an installer that must run elevated has to
; start the tool as the original user, never as the administrator account.

Unicode true
; The 64-bit stub: Parlavo is a 64-bit program.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "LogicLib.nsh"

!ifndef PAYLOAD_DIR
  !error "PAYLOAD_DIR must name the folder holding Parlavo.exe, ollama.exe, model_setup.exe and product_config.json"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "Parlavo-Setup.exe"
!endif

; The pages' own texts (buttons, progress, directory choice) in Chinese too.
LoadLanguageFile "${NSISDIR}\Contrib\Language files\SimpChinese.nlf"
; The font of the setup window, rather than the language file's SimSun.
SetFont /LANG=${LANG_SIMPCHINESE} "Microsoft YaHei UI" 9

Name "Parlavo"
Caption "Parlavo 安装程序"
OutFile "${OUT_FILE}"
; The model setup tool's icon (scripts/make-icon.sh) for both programs.
Icon "${__FILEDIR__}/../setup/model_setup.ico"
UninstallIcon "${__FILEDIR__}/../setup/model_setup.ico"
InstallDir "$LOCALAPPDATA\Programs\Parlavo"

Page directory
Page instfiles

Section "Parlavo"
  SetOutPath "$INSTDIR"
  File "${PAYLOAD_DIR}/Parlavo.exe"
  File "${PAYLOAD_DIR}/model_setup.exe"
  File "${PAYLOAD_DIR}/product_config.json"
  SetOutPath "$INSTDIR\ollama"
  File "${PAYLOAD_DIR}/ollama.exe"
  SetOutPath "$INSTDIR"
  CreateShortcut "$DESKTOP\Parlavo.lnk" "$INSTDIR\Parlavo.exe"

  ; Every path in quotes: the user's folders may hold spaces. None of them
  ; ends in a backslash, which would escape the closing quote.
  StrCpy $0 '"$INSTDIR\model_setup.exe" "$INSTDIR\ollama\ollama.exe" --model-root "$LOCALAPPDATA\Parlavo\models"'
  ; A silent install has nobody to look at a window.
  ${If} ${Silent}
    StrCpy $0 "$0 --no-window"
  ${EndIf}
  DetailPrint "正在准备翻译模型……"
  ClearErrors
  ExecWait $0 $1
  ${If} ${Errors}
    StrCpy $1 2
  ${ElseIf} $1 != 0
  ${AndIf} $1 != 1
    StrCpy $1 2
  ${EndIf}

  ${If} $1 == 0
    MessageBox MB_OK|MB_ICONINFORMATION "Parlavo 已安装完成，翻译模型已准备就绪。" /SD IDOK
  ${ElseIf} $1 == 1
    MessageBox MB_OK|MB_ICONINFORMATION "Parlavo 已安装完成，可以正常使用。翻译模型的准备已取消，可稍后在软件内继续。" /SD IDOK
  ${Else}
    MessageBox MB_OK|MB_ICONEXCLAMATION "Parlavo 已安装完成，可以正常使用。翻译模型准备失败，可稍后在软件内重试。" /SD IDOK
  ${EndIf}
  SetErrorLevel $1
SectionEnd
