; The Parlavo installer: installs the main program, its Ollama runtime, the
; model setup tool and their notices for the current user, registers an
; uninstaller, then runs model_setup once to prepare the translation model.
;
;   makensis -DPAYLOAD_DIR=DIR [-DOUT_FILE=FILE] packaging/installer.nsi
;
; DIR holds Parlavo.exe (the main program), ollama.exe, model_setup.exe,
; product_config.json and THIRD-PARTY-NOTICES.txt (the last three as the
; release zip carries them). A relative DIR or FILE is the caller's, as with
; any command; FILE is Parlavo-Setup.exe beside DIR (in the folder that holds
; it) unless given, so that the installer never lands in the source tree.
;
; The installer's exit status:
;   0  installed, the model is ready
;   1  nothing installed: the user cancelled before installing (NSIS's own)
;   2  nothing installed: the installation stopped before it copied the
;      program, e.g. the folder cannot be made (NSIS's own abort)
;   3  installed, the model's preparation was cancelled (the tool's 1)
;   4  installed, the model's preparation failed (the tool's 2, a crash, or a
;      tool that could not be started)
; The tool's own 1 and 2 cannot be handed on unchanged: NSIS gives them to a
; cancel and an abort, before anything is installed.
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
!include "FileFunc.nsh"

; makensis works in this script's folder. A POSIX shell exports the caller's
; folder as PWD: going back there makes a relative PAYLOAD_DIR or OUT_FILE the
; caller's. (Without PWD, as from cmd.exe, give both as absolute paths.)
!if "$%PWD%" != "${U+24}%PWD%"
  !cd "$%PWD%"
!endif

!ifndef PAYLOAD_DIR
  !error "PAYLOAD_DIR must name the folder holding Parlavo.exe, ollama.exe, model_setup.exe, product_config.json and THIRD-PARTY-NOTICES.txt"
!endif
!if ! /FileExists "${PAYLOAD_DIR}/model_setup.exe"
  !error "no model_setup.exe in PAYLOAD_DIR ${PAYLOAD_DIR}"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "${PAYLOAD_DIR}/../Parlavo-Setup.exe"
!endif
; The version shown in the list of installed programs: product_config.json's.
!searchparse /file "${PAYLOAD_DIR}/product_config.json" '"version"' PRODUCT_VERSION_GAP '"' PRODUCT_VERSION '"'

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Parlavo"
; Where the tool records the model root (the runtime library's state folder).
!define STATE_DIR "$LOCALAPPDATA\Corvanel-Runtime"
!define MARKER_FILE "${STATE_DIR}\ollama-model-root.txt"
!define MODEL_ROOT "$LOCALAPPDATA\Parlavo\models"
; qwen3:8b's 5,027,783,488 bytes, in KiB rounded up: the directory page's
; space figure and the list's size include the model.
!define MODEL_SIZE_KB 4909945
; The marker is read into this buffer, whose last byte stays null: one that
; fills the rest is longer than any root this installer hands on.
!define MARKER_BUFFER_BYTES 3072
!define /math MARKER_READ_BYTES ${MARKER_BUFFER_BYTES} - 1

; The pages' own texts (buttons, progress, directory choice) in Chinese too.
LoadLanguageFile "${NSISDIR}\Contrib\Language files\SimpChinese.nlf"
; The font of the setup window, rather than the language file's SimSun.
SetFont /LANG=${LANG_SIMPCHINESE} "Microsoft YaHei UI" 9

Name "Parlavo"
Caption "Parlavo 安装程序"
UninstallCaption "Parlavo 卸载程序"
OutFile "${OUT_FILE}"
; The model setup tool's icon (scripts/make-icon.sh) for both programs.
Icon "${__FILEDIR__}/../setup/model_setup.ico"
UninstallIcon "${__FILEDIR__}/../setup/model_setup.ico"
InstallDir "$LOCALAPPDATA\Programs\Parlavo"
; An upgrade goes where the installed program is: into the default folder it
; would leave a second copy behind, which no entry would remove.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; MARKED_MODEL_ROOT: $R0 becomes the model root that the marker records,
; trimmed, or "" when there is none. The marker is UTF-8, which FileRead
; would take in the ANSI code page: its bytes are decoded here, and a marker
; that is not UTF-8 names no root.
!macro MARKED_MODEL_ROOT_FUNCTION PREFIX
  Function ${PREFIX}MarkedModelRoot
    Push $0
    Push $1
    Push $2
    Push $3
    StrCpy $R0 ""
    ClearErrors
    FileOpen $0 "${MARKER_FILE}" r
    ${IfNot} ${Errors}
      ; Zeroed, one byte more than is read: the text always ends in a null.
      System::Alloc ${MARKER_BUFFER_BYTES}
      Pop $1
      System::Call 'kernel32::ReadFile(p r0, p r1, i ${MARKER_READ_BYTES}, *i .r2, p 0) i .r3'
      FileClose $0
      ${If} $3 <> 0
      ${AndIf} $2 > 0
      ${AndIf} $2 < ${MARKER_READ_BYTES}
        ; MB_ERR_INVALID_CHARS: ill-formed UTF-8 gives 0 and no text.
        System::Call 'kernel32::MultiByteToWideChar(i 65001, i 8, p r1, i -1, w .R0, i ${NSIS_MAX_STRLEN}) i .r3'
        ${If} $3 = 0
          StrCpy $R0 ""
        ${EndIf}
        ; Notepad and PowerShell 5.1 save UTF-8 with a byte-order mark, which
        ; the runtime ignores too.
        StrCpy $0 $R0 1
        ${If} $0 == "${U+FEFF}"
          StrCpy $R0 $R0 "" 1
        ${EndIf}
      ${EndIf}
      System::Free $1
    ${EndIf}
    ; White space at both ends is no part of the root.
    ${Do}
      StrCpy $0 $R0 1
      ${If} $0 == " "
      ${OrIf} $0 == "$\t"
      ${OrIf} $0 == "$\r"
      ${OrIf} $0 == "$\n"
        StrCpy $R0 $R0 "" 1
      ${Else}
        ${Break}
      ${EndIf}
    ${Loop}
    ${Do}
      StrCpy $0 $R0 1 -1
      ${If} $0 == " "
      ${OrIf} $0 == "$\t"
      ${OrIf} $0 == "$\r"
      ${OrIf} $0 == "$\n"
        StrCpy $R0 $R0 -1
      ${Else}
        ${Break}
      ${EndIf}
    ${Loop}
    Pop $3
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd
!macroend
!insertmacro MARKED_MODEL_ROOT_FUNCTION ""
!insertmacro MARKED_MODEL_ROOT_FUNCTION "un."

; WITHOUT_TRAILING_SEPARATOR: $R0 without the separators that end it, so that
; it can be compared, and quoted on a command line without the closing quote
; being escaped; a drive's root "D:\" becomes "D:\.".
!macro WITHOUT_TRAILING_SEPARATOR_FUNCTION PREFIX
  Function ${PREFIX}WithoutTrailingSeparator
    Push $0
    ${Do}
      StrCpy $0 $R0 1 -1
      ${If} $0 == "\"
      ${OrIf} $0 == "/"
        StrCpy $R0 $R0 -1
      ${Else}
        ${Break}
      ${EndIf}
    ${Loop}
    StrCpy $0 $R0 1 -1
    ${If} $0 == ":"
      StrCpy $R0 "$R0\."
    ${EndIf}
    Pop $0
  FunctionEnd
!macroend
!insertmacro WITHOUT_TRAILING_SEPARATOR_FUNCTION ""
!insertmacro WITHOUT_TRAILING_SEPARATOR_FUNCTION "un."

; The model's blobs: the model file's and its config's. A blob is named
; sha256- and the digest; one being written has ".tmp-" and three numbers
; after that.
!define MODEL_DIGEST "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785"
!define CONFIG_DIGEST "e2d9b97214246d48f11da2dfbf7120c1b7579a4bd2af08af4e6ba9433f070b9f"
!define MODEL_MANIFEST "manifests\registry.ollama.ai\library\qwen3\8b"

; un.DeleteBlob: deletes the blob whose digest is on the stack from the store
; $R1, and its temporaries, unless the digest is not 64 hexadecimal digits
; (a name that could reach out of the blobs folder).
Function un.DeleteBlob
  Exch $0
  Push $1
  Push $2
  Push $3
  StrLen $1 $0
  ${If} $1 == 64
    StrCpy $1 0
    ${Do}
      StrCpy $2 $0 1 $1
      ${If} $2 == ""
        Delete "$R1\blobs\sha256-$0"
        Delete "$R1\blobs\sha256-$0.tmp-*"
        ${Break}
      ${EndIf}
      ; Is the digit one of the sixteen?
      StrCpy $3 0
      ${Do}
        StrCpy $R2 "0123456789abcdef" 1 $3
        ${IfThen} $R2 == "" ${|} ${Break} ${|}
        ${IfThen} $R2 == $2 ${|} ${Break} ${|}
        IntOp $3 $3 + 1
      ${Loop}
      ${IfThen} $R2 == "" ${|} ${Break} ${|}
      IntOp $1 $1 + 1
    ${Loop}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; un.Contains: whether the text $R3 holds the text on the stack; the answer,
; 1 or 0, is left on the stack.
Function un.Contains
  Exch $0
  Push $1
  Push $2
  Push $3
  StrLen $1 $0
  StrCpy $2 0
  StrCpy $3 0
  ${Do}
    StrCpy $3 $R3 $1 $2
    ${If} $3 == $0
      StrCpy $3 1
      ${Break}
    ${EndIf}
    StrLen $3 $3
    ${If} $3 < $1
      StrCpy $3 0
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; un.DeleteModelFiles: deletes the model from the store $R1 and nothing else
; of it: the store may be Ollama's own, holding the user's other models, or a
; folder the user keeps other files in. The blobs are the model's and those
; its manifest names as its config or its model file (a test build's model
; has another digest); a template, licence or parameters layer, which
; Ollama's own pull adds, is shared with the model's other sizes and stays.
Function un.DeleteModelFiles
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $R3
  ClearErrors
  FileOpen $0 "$R1\${MODEL_MANIFEST}" r
  ${IfNot} ${Errors}
    ; One line of a few hundred characters.
    FileRead $0 $1
    FileClose $0
    StrCpy $2 0
    ${Do}
      StrCpy $3 $1 7 $2
      ${IfThen} $3 == "" ${|} ${Break} ${|}
      ${If} $3 == "sha256:"
        ; The digest's object so far, from its "{": its media type.
        StrCpy $4 $2
        ${Do}
          IntOp $4 $4 - 1
          ${IfThen} $4 < 0 ${|} ${Break} ${|}
          StrCpy $3 $1 1 $4
          ${IfThen} $3 == "{" ${|} ${Break} ${|}
        ${Loop}
        ${IfThen} $4 < 0 ${|} StrCpy $4 0 ${|}
        IntOp $3 $2 - $4
        StrCpy $R3 $1 $3 $4
        IntOp $2 $2 + 7
        Push 'vnd.ollama.image.model"'
        Call un.Contains
        Pop $4
        ${If} $4 == 0
          Push 'vnd.docker.container.image.v1+json"'
          Call un.Contains
          Pop $4
        ${EndIf}
        ${If} $4 == 1
          StrCpy $3 $1 64 $2
          Push $3
          Call un.DeleteBlob
        ${EndIf}
      ${Else}
        IntOp $2 $2 + 1
      ${EndIf}
    ${Loop}
  ${EndIf}
  Push ${MODEL_DIGEST}
  Call un.DeleteBlob
  Push ${CONFIG_DIGEST}
  Call un.DeleteBlob
  Delete "$R1\${MODEL_MANIFEST}"
  Delete "$R1\${MODEL_MANIFEST}.tmp-*"
  ; Each folder only when empty, from the manifest's up to the store.
  RMDir "$R1\manifests\registry.ollama.ai\library\qwen3"
  RMDir "$R1\manifests\registry.ollama.ai\library"
  RMDir "$R1\manifests\registry.ollama.ai"
  RMDir "$R1\manifests"
  RMDir "$R1\blobs"
  ; The runtime's own work folder: its locks and temporaries, files only. No
  ; RMDir /r: it would follow a link in there into another folder.
  Delete "$R1\.parlavo\*"
  RMDir "$R1\.parlavo"
  RMDir "$R1"
  Pop $R3
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Section "Parlavo"
  ; The model goes into its own store, but the space is the user's all the same.
  AddSize ${MODEL_SIZE_KB}

  ; A folder that cannot be made (a file of that name, no rights) stops the
  ; installation before anything is copied: status 2.
  ClearErrors
  CreateDirectory "$INSTDIR"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "无法创建安装文件夹：$INSTDIR。Parlavo 未安装。" /SD IDOK
    Abort
  ${EndIf}

  ; The store of an earlier installation, before the tool records the new one.
  Call MarkedModelRoot
  Call WithoutTrailingSeparator
  StrCpy $2 $R0

  SetOutPath "$INSTDIR"
  File "${PAYLOAD_DIR}/Parlavo.exe"
  File "${PAYLOAD_DIR}/model_setup.exe"
  File "${PAYLOAD_DIR}/product_config.json"
  File "${PAYLOAD_DIR}/THIRD-PARTY-NOTICES.txt"
  SetOutPath "$INSTDIR\ollama"
  File "${PAYLOAD_DIR}/ollama.exe"
  SetOutPath "$INSTDIR"
  CreateShortcut "$DESKTOP\Parlavo.lnk" "$INSTDIR\Parlavo.exe"
  CreateShortcut "$SMPROGRAMS\Parlavo.lnk" "$INSTDIR\Parlavo.exe"

  ; In the user's list of installed programs.
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Parlavo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${PRODUCT_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Parlavo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Parlavo.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $3 $4 $5
  IntOp $3 $3 + ${MODEL_SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $3

  ; Every path in quotes: the user's folders may hold spaces. None of them
  ; ends in a backslash, which would escape the closing quote.
  StrCpy $0 '"$INSTDIR\model_setup.exe" "$INSTDIR\ollama\ollama.exe" --model-root "${MODEL_ROOT}"'
  ; An upgrade: the earlier installation's store, when the marker names
  ; another one than this installer's, so that its model is moved over
  ; instead of downloaded again.
  ${If} $2 != ""
  ${AndIf} $2 != "${MODEL_ROOT}"
  ${AndIf} ${FileExists} "$2\*"
    StrCpy $0 '$0 --previous-root "$2"'
  ${EndIf}
  ; A silent install has nobody to look at a window.
  ${If} ${Silent}
    StrCpy $0 "$0 --no-window"
  ${EndIf}
  DetailPrint "正在准备翻译模型……"
  ClearErrors
  ExecWait $0 $1
  ${If} ${Errors}
    StrCpy $1 4
  ${ElseIf} $1 == 0
  ${ElseIf} $1 == 1
    StrCpy $1 3
  ${Else}
    StrCpy $1 4
  ${EndIf}

  ${If} $1 == 0
    MessageBox MB_OK|MB_ICONINFORMATION "Parlavo 已安装完成，翻译模型已准备就绪。" /SD IDOK
  ${ElseIf} $1 == 3
    MessageBox MB_OK|MB_ICONINFORMATION "Parlavo 已安装完成，可以正常使用。翻译模型的准备已取消，可稍后在软件内继续。" /SD IDOK
  ${Else}
    MessageBox MB_OK|MB_ICONEXCLAMATION "Parlavo 已安装完成，可以正常使用。翻译模型准备失败，可稍后在软件内重试。" /SD IDOK
  ${EndIf}
  SetErrorLevel $1
SectionEnd

Section "Uninstall"
  ; The store that the marker names, read before the marker goes.
  Call un.MarkedModelRoot
  Call un.WithoutTrailingSeparator
  StrCpy $2 $R0

  Delete "$INSTDIR\Parlavo.exe"
  Delete "$INSTDIR\model_setup.exe"
  Delete "$INSTDIR\product_config.json"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  ; Only what was installed: the folder may be one the user chose with an
  ; "ollama" folder of their own in it.
  Delete "$INSTDIR\ollama\ollama.exe"
  RMDir "$INSTDIR\ollama"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only when empty: the folder may be one the user keeps other files in.
  RMDir "$INSTDIR"
  Delete "$DESKTOP\Parlavo.lnk"
  Delete "$SMPROGRAMS\Parlavo.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; Only a full path: a relative one would be taken against whatever folder
  ; the uninstaller runs in.
  StrCpy $0 $2 2 1
  StrCpy $1 $2 2
  ${If} $0 == ":\"
  ${OrIf} $1 == "\\"
    ${If} ${FileExists} "$2\*"
      ; The downloads lie beside the store: for D:\models, D:\downloads.
      ${GetParent} "$2" $3
      StrCpy $3 "$3\downloads"
      ; No by default, and silently: a reinstall finds the model again.
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "是否同时删除翻译模型（约 5 GB）？$\r$\n$\r$\n模型库：$2$\r$\n下载文件夹：$3$\r$\n$\r$\n选择“否”则保留它们，重新安装 Parlavo 后可直接使用，无需再次下载。" /SD IDNO IDNO keep_model
      StrCpy $R1 $2
      Call un.DeleteModelFiles
      ; Only the model's download files: the folder may be the user's own
      ; "downloads".
      Delete "$3\Qwen3-8B-Q4_K_M.gguf"
      Delete "$3\Qwen3-8B-Q4_K_M.gguf.*"
      RMDir "$3"
      RMDir "$LOCALAPPDATA\Parlavo"
      StrCpy $2 ""
      keep_model:
    ${Else}
      StrCpy $2 ""
    ${EndIf}
  ${Else}
    StrCpy $2 ""
  ${EndIf}
  ; A kept store keeps the marker that names it: a reinstall finds the model
  ; there, wherever the user moved it, instead of downloading it again.
  ${If} $2 == ""
    Delete "${MARKER_FILE}"
    RMDir "${STATE_DIR}"
  ${EndIf}
SectionEnd
