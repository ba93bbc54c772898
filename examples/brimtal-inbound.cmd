@echo off
rem Gives every ticket in an inbound directory a long description, then
rem starts the ticket processor.
rem
rem   brimtal-inbound.cmd [INBOUND]
rem
rem INBOUND defaults to C:\Fido\Inbound. Names with spaces are fine, and the
rem match of *.tic ignores letter case. A ticket that cannot be changed
rem (exit code 1) is reported and the loop goes on; the ticket processor
rem runs in any case.
setlocal
set "INBOUND=%~1"
if "%INBOUND%"=="" set "INBOUND=C:\Fido\Inbound"
set FAILED=0
pushd "%INBOUND%"
for %%f in (*.tic) do call :ticket "%%~ff"
popd
if not "%FAILED%"=="0" echo brimtal-inbound: tickets not changed: %FAILED% 1>&2
MyTicker -tickit
goto :eof

:ticket
brimtal "%~1"
if errorlevel 2 goto :eof
if not errorlevel 1 goto :eof
echo brimtal-inbound: "%~1" was not changed 1>&2
set /a FAILED+=1
goto :eof
