@echo off
rem Gives every ticket in an inbound directory a long description, then
rem starts the ticket processor.
rem
rem   brimtal-inbound.cmd [--diz] [INBOUND]
rem
rem With --diz, brimtal takes the long description of a ticket without one
rem from the FILE_ID.DIZ of the archive it announces, where there is one.
rem INBOUND defaults to C:\Fido\Inbound; one that cannot be entered stops
rem the batch with exit code 1, before the ticket processor. Names with
rem spaces, %% and ^ are fine, and the match of *.tic ignores letter case; a
rem long name whose own extension is not .tic (notes.ticket, whose short
rem name may end in .TIC) is left alone. brimtal exits 0 (long description
rem already there, ticket left as it was) or 2 (written); anything else (1:
rem not changed, 9009: brimtal not found, a negative code: stopped) is a
rem failure of that ticket, reported, and the loop goes on. The counts of
rem tickets changed, left as they were and failed are reported at the end;
rem the ticket processor runs in any case.
setlocal DisableDelayedExpansion
set "DIZ="
if "%~1"=="--diz" (
  set "DIZ=--diz"
  shift
)
set "INBOUND=%~1"
if "%INBOUND%"=="" set "INBOUND=C:\Fido\Inbound"
set TICKETS=0
set CHANGED=0
set FAILED=0
rem PUSHD sets ERRORLEVEL when it fails, and leaves it as it was when it
rem does not: VER clears it first.
ver >nul
pushd "%INBOUND%" 2>nul
if errorlevel 1 (
  echo brimtal-inbound: "%INBOUND%" cannot be entered; the ticket processor was not started>&2
  exit /b 1
)
rem The name goes to :ticket in a variable, not as an argument of "call",
rem which would expand its %% signs and double its carets once more.
for %%f in (*.tic) do (set "TICKET=%%~ff" & call :ticket)
popd
set /a LEFT=TICKETS-CHANGED-FAILED
echo brimtal-inbound: %TICKETS% ticket(s): %CHANGED% changed, %LEFT% left as they were, %FAILED% failed>&2
MyTicker -tickit
goto :eof

:ticket
rem *.tic also matches a long name whose short name ends in .TIC.
if /i not "%TICKET:~-4%"==".tic" goto :eof
set /a TICKETS+=1
brimtal %DIZ% "%TICKET%"
rem "if errorlevel N" is true for N and above, so a negative code would pass
rem for success: the code is compared as it is.
set "CODE=%errorlevel%"
if "%CODE%"=="0" goto :eof
if "%CODE%"=="2" (set /a CHANGED+=1 & goto :eof)
echo brimtal-inbound: "%TICKET%" was not changed (brimtal exit code %CODE%)>&2
set /a FAILED+=1
goto :eof
